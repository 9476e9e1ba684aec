#!/usr/bin/env python3
"""The link checker (check_links.py) on pages made for it: GitHub's anchors are found as GitHub
makes them, every kind of broken link is reported with its line, and what is not a link (code,
URLs) is left alone."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).with_name("check_links.py")

README = """\
# frame-viewer

## The sender: frame-sender
## The hub: frame-hub
## The hub: frame-hub
### `--max-clients` and *503*
### [Snapshots](docs/hub.md) & JPEG_quality, 2× faster
Setext heading
--------------
<a id="by-hand"></a>

Good: [a](#the-sender-frame-sender) [b](#the-hub-frame-hub-1) [c](#--max-clients-and-503)
[d](#snapshots--jpeg_quality-2-faster) [e](#setext-heading) [f](#by-hand) [g](docs/hub.md#access)
[h](docs/) ![picture](docs/hub.png) [i](</docs/hub.md#access>) [j][hub] [k](https://x.invalid/y)
<img src="docs/hub.png"> `[code](missing.md)` [l](docs/hub.md#hub-on-port-2015)

```
[fenced](missing.md)
```

[hub]: docs/hub.md#access
"""

HUB = """\
# Hub on port 2015
## Access
[Back](../README.md#frame-viewer) [twice](#the-hub-frame-hub-2)
[broken](../README.md#the-hub) [image](hub.jpg) [into a picture](hub.png#x) [ref][nowhere]
"""


def check(files):
    """The broken links the checker reports for a folder of `files`, and its exit status."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        run = subprocess.run([sys.executable, str(CHECKER), root], capture_output=True,
                             text=True, check=False)
        return run.stdout.splitlines(), run.returncode


class LinkChecker(unittest.TestCase):
    def test_finds_githubs_anchors_and_reports_every_broken_link_with_its_line(self):
        broken, status = check({"README.md": README, "docs/hub.md": HUB, "docs/hub.png": ""})
        self.assertEqual(status, 1)
        self.assertEqual(broken, [
            "docs/hub.md:4: [nowhere]: no such reference defined",
            "docs/hub.md:3: #the-hub-frame-hub-2: no heading of hub.md makes the anchor "
            "#the-hub-frame-hub-2",
            "docs/hub.md:4: ../README.md#the-hub: no heading of README.md makes the anchor "
            "#the-hub",
            "docs/hub.md:4: hub.jpg: no such file or folder",
            "docs/hub.md:4: hub.png#x: an anchor into something that is not a Markdown page",
        ])

    def test_passes_pages_whose_links_all_resolve(self):
        broken, status = check({"README.md": README, "docs/hub.md": "# Hub on port 2015\n## Access\n",
                                "docs/hub.png": ""})
        self.assertEqual((broken, status), ([], 0))


if __name__ == "__main__":
    unittest.main()
