#!/usr/bin/python3
"""Takes screenshots of the real window: with three files in its list, dropped from a file manager's
drag (the drag source), and then with the progress dialog of a long run over it. Writes them as PNG
images:
    screenshot.py --program P --drag-source D --output PNG --progress-output PNG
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
# Added for the long run: sparse, so that it takes no room on disk, and so large that each percent of
# it takes a few seconds to hash: the figures under the file count change twice a second, and the
# picture needs a moment in which neither they nor the bar move.
LARGE_FILE = "Videos/family-2024.mkv"
LARGE_SIZE = 256 << 30
# The progress pictured, the first that can be: a fixed value keeps the picture the same from run to run.
PERCENTS = range(10, 100)
POINTER_AWAY = ("1270", "790")


def make_file(path, content=b"", size=None):
    """Writes content to path, or makes it a sparse file of size bytes."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content)
        if size is not None:
            file.truncate(size)
    return path


def geometry(desk, window_id):
    """(x, y, width, height) of an X window on the screen."""
    lines = desk.xdotool("getwindowgeometry", "--shell", window_id).split()
    values = dict(line.split("=") for line in lines)
    return tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def union(first, second):
    left, top = min(first[0], second[0]), min(first[1], second[1])
    right = max(first[0] + first[2], second[0] + second[2])
    bottom = max(first[1] + first[3], second[1] + second[3])
    return left, top, right - left, bottom - top


def capture(desk, area, path):
    """Captures the screen within area, (x, y, width, height)."""
    x, y, width, height = area
    subprocess.run(["/usr/bin/import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                    "-strip", f"PNG32:{path}"], env=desk.env, timeout=60, check=True)


def same_pixels(first, second):
    result = subprocess.run(["/usr/bin/compare", "-metric", "AE", first, second, "null:"],
                            capture_output=True, text=True, timeout=60, check=False)
    return result.returncode == 0 and result.stderr.strip() == "0"


def picture(desk, area, steady=lambda: True):
    """Pictures area once it has stopped repainting: two pictures in a row are the same. Returns the
    last one's path, or None if steady() stopped holding meanwhile."""
    shots = [os.path.join(desk.root, f"shot{n}.png") for n in range(2)]
    capture(desk, area, shots[0])

    def settled():
        capture(desk, area, shots[1])
        if not steady():
            return "moved on"
        if same_pixels(*shots):
            return "settled"
        os.replace(shots[1], shots[0])
        return None

    return shots[1] if desktop.wait_until(settled, "the screen to stop repainting") == "settled" else None


def progress_picture(desk, ostrevo):
    """The window with the progress dialog of a run over it, its bar at the first of PERCENTS that it
    can be pictured at."""
    ostrevo.click("Hash and Save")
    desk.xdotool("mousemove", *POINTER_AWAY)
    progress = ostrevo.wait_for_progress()
    area = union(geometry(desk, ostrevo.window_id()), geometry(desk, ostrevo.progress_window_id()))
    for percent in PERCENTS:
        desktop.wait_until(lambda: progress.value()[0] >= percent, f"the progress bar to reach {percent}",
                           timeout=300)
        shot = picture(desk, area, lambda: progress.value()[0] == percent)
        if shot:
            return shot
    raise AssertionError("the progress bar moved on each time before it could be pictured")


def save(shot, output):
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    shutil.copyfile(shot, output)
    print(f"wrote {output}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--progress-output", required=True)
    options = parser.parse_args()

    shutil.rmtree(ROOT, ignore_errors=True)
    with desktop.Desktop(drag_source=options.drag_source, root=ROOT) as desk:
        paths = [make_file(os.path.join(desk.home, name), content) for name, content in FILES.items()]
        ostrevo = Ostrevo(desk, options.program, close_window=None)
        ostrevo.drop(*map(file_url, paths))
        ostrevo.wait_for_rows(paths)
        # Away from the window, so that no row or button is drawn as hovered.
        desk.xdotool("mousemove", *POINTER_AWAY)
        save(picture(desk, geometry(desk, ostrevo.window_id())), options.output)

        large = make_file(os.path.join(desk.home, LARGE_FILE), size=LARGE_SIZE)
        ostrevo.drop(file_url(large))
        ostrevo.wait_for_rows(paths + [large])
        save(progress_picture(desk, ostrevo), options.progress_output)


if __name__ == "__main__":
    main()
