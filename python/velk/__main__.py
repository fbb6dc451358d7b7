"""`python -m velk ...`: the command line under its own name."""
import sys

from velk import main

if __name__ == "__main__":
    main(["velk", *sys.argv[1:]])
