import os
import sys

from korvel import find_korvel_bin


def main() -> None:
    binary = find_korvel_bin()
    os.execv(binary, [binary, *sys.argv[1:]])


if __name__ == "__main__":
    main()
