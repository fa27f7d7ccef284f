#!/usr/bin/python3
"""Takes a screenshot of the real window with three files in its list, dropped from a file manager's
drag (the drag source), and writes it as a PNG image:
    screenshot.py --program P --drag-source D --output PNG
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
from ostrevowindow import Ostrevo, file_url  # noqa: E402

# A fixed place, so that the paths in the picture stay the same from one run to the next.
ROOT = os.path.join(tempfile.gettempdir(), "ostrevo-screenshot")
FILES = {
    "Pictures/holiday-2024.jpg": b"\xff\xd8\xff\xe0",
    "Documents/contract.pdf": b"%PDF-1.7\n",
    "Downloads/debian-12-netinst.iso": b"\x00" * 4096,
}


def capture(desk, window_id, path):
    subprocess.run(["/usr/bin/import", "-window", window_id, "-strip", f"PNG32:{path}"],
                   env=desk.env, timeout=60, check=True)


def same_pixels(first, second):
    result = subprocess.run(["/usr/bin/compare", "-metric", "AE", first, second, "null:"],
                            capture_output=True, text=True, timeout=60, check=False)
    return result.returncode == 0 and result.stderr.strip() == "0"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--output", required=True)
    options = parser.parse_args()

    shutil.rmtree(ROOT, ignore_errors=True)
    with desktop.Desktop(drag_source=options.drag_source, root=ROOT) as desk:
        paths = []
        for name, content in FILES.items():
            path = os.path.join(desk.home, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(content)
            paths.append(path)
        ostrevo = Ostrevo(desk, options.program, close_window=None)
        ostrevo.drop(*map(file_url, paths))
        ostrevo.wait_for_rows(paths)
        # Away from the window, so that no row is drawn as hovered.
        desk.xdotool("mousemove", "1270", "790")

        # The window repaints after the list has changed; the picture is taken once it stops changing.
        window_id = ostrevo.window_id()
        shots = [os.path.join(desk.root, f"shot{n}.png") for n in range(2)]
        capture(desk, window_id, shots[0])

        def settled():
            capture(desk, window_id, shots[1])
            if same_pixels(*shots):
                return True
            os.replace(shots[1], shots[0])
            return False

        desktop.wait_until(settled, "the window to stop repainting")
        os.makedirs(os.path.dirname(os.path.abspath(options.output)), exist_ok=True)
        shutil.copyfile(shots[1], options.output)
    print(f"wrote {options.output}")


if __name__ == "__main__":
    main()
