"""The ending the tree checks share (tests/engine_names, tests/type_names): print each hit and
fail with the advice, or, given the file of a planted tree's expected hits, fail only when the
hits differ from it."""


def report(hits, expect, advice):
    if expect is not None:
        expected = [l for l in expect.read_text().splitlines() if l.strip()]
        if hits != expected:
            print("expected:\n  " + "\n  ".join(expected) + "\nfound:\n  " + "\n  ".join(hits))
            return 1
        return 0
    for h in hits:
        print(h)
    if hits:
        print(advice)
        return 1
    return 0
