import sys

from tavro._entry import main

sys.exit(main())
