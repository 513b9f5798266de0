"""parse_edn beside json.loads on the same records: ~8.8 MB of generated maps, written once as
a data text and once as JSON, timed best-of-5 in one process, alternating the two.
The third row reads the same text led by a quote form, which only the reader reads: the cost
of texts that use the language's own syntax. Run with the built module on the path:
PYTHONPATH=build/release python3 bench/edn_bench.py [records]"""
import json
import random
import sys
import time

import tarvolk

RECORDS = 40_000
REPEAT = 5


def records(n):
    """n deterministic records: ints, floats, strings, keywords, nested vectors, nil and bools."""
    rng = random.Random(1234)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    out = []
    for i in range(n):
        out.append({
            "id": i,
            "score": round(rng.uniform(-1000, 1000), 6),
            "name": "user-%d %s" % (rng.randrange(10**6), rng.choice(words)),
            "kind": ("kw", rng.choice(words)),
            "tags": [("kw", rng.choice(words)) for _ in range(rng.randrange(4))],
            "point": [rng.randrange(-500, 500), rng.randrange(-500, 500), rng.random()],
            "nested": {"active": rng.random() < 0.5, "parent": None if i % 3 else i - 1,
                       "history": [[rng.randrange(100), "step %d" % j] for j in range(3)]},
        })
    return out


def to_edn(v):
    if v is None:
        return "nil"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, tuple):
        return ":" + v[1]
    if isinstance(v, (int, float)):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, list):
        return "[" + " ".join(to_edn(x) for x in v) + "]"
    return "{" + ", ".join(":%s %s" % (k, to_edn(x)) for k, x in v.items()) + "}"


def to_json(v):
    if isinstance(v, tuple):
        return v[1]
    if isinstance(v, list):
        return [to_json(x) for x in v]
    if isinstance(v, dict):
        return {k: to_json(x) for k, x in v.items()}
    return v


def main():
    data = records(int(sys.argv[1]) if len(sys.argv) > 1 else RECORDS)
    edn_text = "[" + "\n".join(to_edn(r) for r in data) + "]"
    json_text = json.dumps([to_json(r) for r in data])
    print("edn %.2f MB, json %.2f MB" % (len(edn_text) / 1e6, len(json_text) / 1e6))
    reader_text = "'reader-path\n" + edn_text
    rows = [("json.loads", json.loads, json_text),
            ("tarvolk.parse_edn", tarvolk.parse_edn, edn_text),
            ("  via the reader", tarvolk.parse_edn, reader_text)]
    best = [float("inf")] * len(rows)
    for _ in range(REPEAT):
        for i, (_, fn, text) in enumerate(rows):
            t0 = time.perf_counter()
            fn(text)
            best[i] = min(best[i], time.perf_counter() - t0)
    for (label, _, _), t in zip(rows, best):
        print("%-18s %8.1f ms   %.2fx json" % (label, t * 1e3, t / best[0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
