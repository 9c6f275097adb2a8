#!/usr/bin/python3
"""report.py YAML [KEY...]: the agent's last-run report as the API receives
its summary: the compact JSON of "time", "status" and
"transaction_completed" (and "is_last_run_yaml_file_not_present" false), or
with KEYs the values of those top-level keys, one a line. The Ruby object
tags of the agent's YAML are read as plain mappings."""
import json
import sys

import yaml


class Loader(yaml.SafeLoader):
    pass


def plain(loader, suffix, node):
    if isinstance(node, yaml.MappingNode):
        return loader.construct_mapping(node, deep=True)
    if isinstance(node, yaml.SequenceNode):
        return loader.construct_sequence(node, deep=True)
    return loader.construct_scalar(node)


Loader.add_multi_constructor("!ruby/", plain)
# Times stay text, as the agent wrote them.
Loader.yaml_implicit_resolvers = {
    k: [(tag, rx) for tag, rx in v if tag != "tag:yaml.org,2002:timestamp"]
    for k, v in yaml.SafeLoader.yaml_implicit_resolvers.items()
}

with open(sys.argv[1], encoding="utf-8") as f:
    doc = yaml.load(f, Loader=Loader)
if len(sys.argv) > 2:
    for key in sys.argv[2:]:
        print(doc.get(key))
else:
    print(json.dumps({"time": str(doc["time"]), "status": doc["status"],
                      "transaction_completed": doc["transaction_completed"],
                      "is_last_run_yaml_file_not_present": False}, separators=(",", ":")))
