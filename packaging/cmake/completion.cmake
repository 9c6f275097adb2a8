# cmake -DPROGRAM=... -DSHELL=bash|zsh|fish -DOUT=... [-DEMULATOR=...] -P completion.cmake
# EMULATOR runs a program built for another architecture.
# The pre-run step needs a certname; a fixed one keeps the build away from
# the host's identity, and PUPPETCERT would take precedence over it.
unset(ENV{PUPPETCERT})
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --certname build.invalid completion ${SHELL}
                OUTPUT_FILE ${OUT}.tmp ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL} failed (${rc}): ${err}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
