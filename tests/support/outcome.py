"""How the test runners tell the outcome of one check, in one form."""


def tell(name, problems):
    """Prints "ok NAME", or "FAIL NAME" with the problems indented below it;
    returns whether the check passed."""
    if problems:
        print(f"FAIL {name}", flush=True)
        for line in problems:
            print("    " + line, flush=True)
        return False
    print(f"ok {name}", flush=True)
    return True
