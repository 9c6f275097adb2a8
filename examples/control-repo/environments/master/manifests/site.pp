# The example control repository's default environment: one file whose
# content shows which environment and mode last ran.
file { '/tmp/tarnwick-demo.txt':
  ensure  => file,
  mode    => '0644',
  content => "managed by the master environment of the example control repository\n",
}
