# Whole-process figures that need the sandbox (run by bench/overhead.sh).

test_openvox_overhead() {
  mkdir -p /etc/velmora/opensource-mode /opt/puppetlabs/bin
  printf '#!/bin/sh\nexit 0\n' > /opt/puppetlabs/bin/puppet
  chmod +x /opt/puppetlabs/bin/puppet
  local runs=${RUNS:-200}
  echo "== open-source agent-mode run with an agent that exits at once ($runs runs each)"
  hyperfine -N --warmup 10 --runs "$runs" --export-json "$S/overhead.json" \
    "$TW_BIN run-openvox --certname web01.acme" \
    "/opt/puppetlabs/bin/puppet agent -t --noop --environment master" >/dev/null 2>&1
  /usr/bin/python3 - "$S/overhead.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
tw, agent = r[0]["median"], r[1]["median"]
print(f"tarnwick-cli run-openvox  median {tw*1000:.2f} ms")
print(f"stand-in agent alone      median {agent*1000:.2f} ms")
print(f"overhead                  {(tw-agent)*1000:.2f} ms ({tw/agent:.2f}x)")
PY
}
