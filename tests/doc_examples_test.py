#!/usr/bin/python3
"""The documentation's example runner fails a page whose example breaks, and
passes the same page mended: a scratch page with a console block whose
output is checked, run against the build's cnetctl.

Usage: doc_examples_test.py SOURCE_DIR BUILD_DIR
"""

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import doc_examples  # noqa: E402

PAGE = """# A page

<!-- run -->
```console
$ build/bin/cnetctl read D1 --quiet
address  value  hex
D1       {value}    0x0064
```

Not run:

```sh
cnetctl --port /dev/ttyUSB0 read D0
```
"""


def main():
    source, build = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    python = sys.executable
    with tempfile.TemporaryDirectory() as folder:
        page = pathlib.Path(folder, "page.md")
        page.write_text(PAGE.format(value=100))
        good = doc_examples.run_page(page, source, build, python)
        page.write_text(PAGE.format(value=101))
        broken = doc_examples.run_page(page, source, build, python)
        page.write_text(PAGE.format(value=100).replace("read D1", "reed D1"))
        mistyped = doc_examples.run_page(page, source, build, python)
    print(f"mended page: {good} failed; wrong output: {broken} failed; mistyped command: {mistyped} failed")
    return 0 if (good, broken, mistyped) == (0, 1, 1) else 1


if __name__ == "__main__":
    sys.exit(main())
