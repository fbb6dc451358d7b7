import sys

import _velk_core


def main() -> None:
    _velk_core.cli_main(sys.argv)


if __name__ == "__main__":
    main()
