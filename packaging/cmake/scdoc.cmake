# cmake -DSCDOC=... -DIN=page.scd -DOUT=page -P scdoc.cmake
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_VARIABLE page
                ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc ${IN} failed (${rc}): ${err}")
endif()
# Flags must survive being copied from the rendered page: no hyphenation
# (scdoc's own .nh comes before .TH, which turns hyphenation back on) and no
# line break after a hyphen inside a word such as --security-exporter-url.
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n.cflags 0 -\n" page "${page}")
if(NOT page MATCHES "\n\\.TH [^\n]*\n\\.nh\n")
  message(FATAL_ERROR "scdoc ${IN}: no .TH line in its output")
endif()
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
