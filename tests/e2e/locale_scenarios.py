#!/usr/bin/python3
"""The window in the language of the locale it is started in: its controls, its dialogs and its
messages, and Qt's own texts in them, read over the accessibility bus.

Runs one scenario per process, since the accessibility library stays bound to the first desktop it
meets:
    locale_scenarios.py --program P --close-window C LocaleScenarios.test_NAME
"""

import argparse
import collections
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
from desktop import children, descendants, find, text_of, wait_until  # noqa: E402
from ostrevowindow import Ostrevo  # noqa: E402
from scenariorunner import run_scenario, write_file  # noqa: E402

TOOLS = argparse.Namespace()
SCENARIO_TIMEOUT = 150

# What a language shows: the window's controls as (role, name, description) in tab order after the
# label, the program's dialogs and messages, and Qt's own texts in them.
Texts = collections.namedtuple("Texts", [
    "controls", "no_files", "select_files", "select_output", "text_files", "success", "saved_to",
    "qt_open", "qt_save", "qt_cancel", "qt_file_name", "qt_all_files",
])

ENGLISH = Texts(
    controls=[
        ("label", "Drop files here", ""),
        ("list", "Files to hash", "Files dropped on the window or added with Browse Files, one path a row"),
        ("push button", "Browse Files", ""),
        ("text", "Output file", "The path of the report that Hash and Save writes"),
        ("push button", "Browse Output", ""),
        ("check box", "Include filename", ""),
        ("push button", "Hash and Save", ""),
    ],
    no_files=("No files", "Please add some files first."),
    select_files="Select Files",
    select_output="Select Output File",
    text_files="Text Files (*.txt)",
    success="Success",
    saved_to="Hashes saved to:\n{}",
    qt_open="Open",
    qt_save="Save",
    qt_cancel="Cancel",
    qt_file_name="File name:",
    qt_all_files="All Files (*)",
)

GERMAN = Texts(
    controls=[
        ("label", "Dateien hier ablegen", ""),
        ("list", "Zu hashende Dateien",
         "Auf das Fenster gezogene oder mit „Dateien durchsuchen“ hinzugefügte Dateien, ein Pfad pro Zeile"),
        ("push button", "Dateien durchsuchen", ""),
        ("text", "Ausgabedatei", "Der Pfad des Berichts, den „Hashen und speichern“ schreibt"),
        ("push button", "Ausgabe durchsuchen", ""),
        ("check box", "Dateinamen einschließen", ""),
        ("push button", "Hashen und speichern", ""),
    ],
    no_files=("Keine Dateien", "Bitte fügen Sie zuerst Dateien hinzu."),
    select_files="Dateien auswählen",
    select_output="Ausgabedatei auswählen",
    text_files="Textdateien (*.txt)",
    success="Erfolgreich",
    saved_to="Hashes gespeichert in:\n{}",
    qt_open="Öffnen",
    qt_save="Speichern",
    qt_cancel="Abbrechen",
    qt_file_name="Dateiname:",
    qt_all_files="Alle Dateien (*)",
)


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def locale_generated(name):
    """Whether the C library has the locale (de_DE.UTF-8 is listed as de_DE.utf8)."""
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True, timeout=20, check=True).stdout
    language, _, charset = name.partition(".")
    return f"{language}.{charset.lower().replace('-', '')}" in listed.split()


class LocaleScenarios(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.desktop = self.enterContext(desktop.Desktop())
        self.addCleanup(self.show_logs)
        self.home = self.desktop.home

    def show_logs(self):
        for name in sorted(os.listdir(self.desktop.logs)):
            with open(os.path.join(self.desktop.logs, name), errors="replace") as log:
                text = log.read()
            if text.strip():
                print(f"--- {name}\n{text}", file=sys.stderr)

    def start_in(self, lang, texts):
        if lang not in ("C", "C.UTF-8"):
            self.assertTrue(locale_generated(lang), f"the locale {lang} is not generated "
                                                    "(scripts/install-locales makes it)")
        self.desktop.env["LANG"] = lang
        return Ostrevo(self.desktop, TOOLS.program, TOOLS.close_window, hash_button=texts.controls[-1][1])

    def expect_controls(self, ostrevo, texts):
        shown = [(node.get_role_name(), node.get_name(), node.get_description())
                 for node in descendants(ostrevo.window)
                 if node.get_role_name() in ("label", "list", "push button", "text", "check box")]
        self.assertEqual(shown, texts.controls)

    def expect_file_dialog(self, ostrevo, caption, accept, file_type):
        """The open Qt file dialog titled caption, with Qt's texts in the program's language."""
        dialog = ostrevo.wait_for_top_level("dialog", caption)
        for role, name in ("push button", accept), ("push button", self.texts.qt_cancel):
            wait_until(lambda: find(dialog, role, name), f"the {role} '{name}' in '{caption}'")
        types = [node for node in descendants(dialog) if node.get_role_name() == "combo box"
                 and node.get_name() == file_type]
        self.assertEqual(len(types), 1, f"the file type '{file_type}' in '{caption}'")
        return dialog

    def choose(self, ostrevo, dialog, caption, path):
        """Types path into the dialog's file name field and accepts it."""
        name = self.texts.qt_file_name
        field = wait_until(lambda: find(dialog, "text", name), f"the field '{name}'")
        # The dialog gives the field the keyboard as it opens. A click aimed at where the field was found
        # may land beside it on a busy machine, where the dialog is still being laid out, and the typing
        # then goes to the list of files.
        ostrevo.wait_for_focus("text", name, dialog)
        self.desktop.key("ctrl+a")
        self.desktop.type_text(path)
        wait_until(lambda: text_of(field) == path, f"'{name}' to read {path}")
        self.desktop.key("Return")
        ostrevo.wait_gone("dialog", caption)

    def walk_through(self, lang, texts):
        """Reads every text of the window, its dialogs and its messages in lang, and hashes one file,
        whose report is the same in every language."""
        self.texts = texts
        listed = write_file(f"{self.home}/books/list.txt", "grüße\n".encode())
        output = f"{self.home}/hashes.txt"
        ostrevo = self.start_in(lang, texts)
        self.expect_controls(ostrevo, texts)
        browse_files, browse_output, hash_button = (texts.controls[i][1] for i in (2, 4, 6))

        ostrevo.click(hash_button)
        title, text = texts.no_files
        self.assertEqual(ostrevo.read_message(title), text)

        ostrevo.click(browse_files)
        dialog = self.expect_file_dialog(ostrevo, texts.select_files, texts.qt_open, texts.qt_all_files)
        self.choose(ostrevo, dialog, texts.select_files, listed)
        wait_until(lambda: [item.get_name() for item in children(ostrevo.control("list", texts.controls[1][1]))]
                   == [listed], f"the list to show {listed}")

        ostrevo.click(browse_output)
        dialog = self.expect_file_dialog(ostrevo, texts.select_output, texts.qt_save, texts.text_files)
        self.choose(ostrevo, dialog, texts.select_output, output)
        wait_until(lambda: text_of(ostrevo.output_field()) == output, f"the output field to read {output}")

        ostrevo.click(hash_button)
        self.assertEqual(ostrevo.read_message(texts.success), texts.saved_to.format(output))
        self.assertEqual(read_bytes(output), f"{sha256_of(listed)}  {listed}\n".encode())

        self.assertEqual(ostrevo.close(), 0, "exit status after closing the window")
        self.assertNotIn("runtime error", ostrevo.log())
        self.assertNotIn("Sanitizer", ostrevo.log())

    def test_texts_in_german(self):
        self.walk_through("de_DE.UTF-8", GERMAN)

    def test_texts_unchanged_in_the_c_locale(self):
        self.walk_through("C", ENGLISH)

    def test_texts_unchanged_in_an_english_locale(self):
        self.walk_through("en_GB.UTF-8", ENGLISH)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--close-window", required=True)
    run_scenario(parser, TOOLS, SCENARIO_TIMEOUT)


if __name__ == "__main__":
    main()
