import sys

from tavro.cli import main

sys.exit(main())
