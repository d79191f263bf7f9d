import os
import sys

# The lab's linear algebra is small systems (bold play's balances): BLAS
# threads only wake up across busy cores, which costs a hundred times the solve.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

from velmora_lab.cli import main  # noqa: E402

sys.exit(main())
