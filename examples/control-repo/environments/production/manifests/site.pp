# An environment with a resource that cannot be applied (its source does not
# exist) beside one that can: a run reports changes and failures together.
file { '/tmp/tarnwick-demo.txt':
  ensure  => file,
  content => "managed by the production environment\n",
}

file { '/tmp/tarnwick-missing-source.txt':
  ensure => file,
  source => '/nonexistent/tarnwick-source.txt',
}
