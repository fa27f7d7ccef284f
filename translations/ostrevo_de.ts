<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>Dateien hier ablegen</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>Zu hashende Dateien</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>Auf das Fenster gezogene oder mit „Dateien durchsuchen“ hinzugefügte Dateien, ein Pfad pro Zeile</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>Dateien durchsuchen</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>Ausgabedatei</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>Der Pfad des Berichts, den „Hashen und speichern“ schreibt</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>Ausgabe durchsuchen</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>Dateinamen einschließen</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>Hashen und speichern</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>Keine Dateien</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>Bitte fügen Sie zuerst Dateien hinzu.</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>Kein Ausgabepfad</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>Bitte geben Sie einen gültigen Pfad für die Ausgabedatei an.</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>Dateien auswählen</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>Ausgabedatei auswählen</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>Textdateien (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Erfolgreich</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>Hashes gespeichert in:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>Die Ausgabedatei steht auch in der Liste der zu hashenden Dateien.</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>Die Ausgabedatei konnte nicht zum Schreiben geöffnet werden.</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>Die Ausgabedatei konnte nicht geschrieben werden.</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 of %2</source>
        <extracomment>The amount hashed of the whole, as in &quot;27.2 GB of 275 GB&quot;.</extracomment>
        <translation>%1 von %2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/s</translation>
    </message>
    <message>
        <source>, </source>
        <extracomment>Between the amount, the speed and the time left.</extracomment>
        <translation>, </translation>
    </message>
    <message>
        <source>a few seconds left</source>
        <translation>noch wenige Sekunden</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>noch etwa %n Sekunde</numerusform>
            <numerusform>noch etwa %n Sekunden</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>noch weniger als eine Minute</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>noch etwa eine Minute</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>noch etwa %n Minute</numerusform>
            <numerusform>noch etwa %n Minuten</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>noch etwa %n Stunde</numerusform>
            <numerusform>noch etwa %n Stunden</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>noch etwa eine Stunde</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>noch etwa eine Stunde und %n Minute</numerusform>
            <numerusform>noch etwa eine Stunde und %n Minuten</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>noch etwa %n Stunde und %1 Minuten</numerusform>
            <numerusform>noch etwa %n Stunden und %1 Minuten</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>Wird angehalten …</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>Dateien werden untersucht …</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>Datei %1 von %2 wird gehasht</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>Dateien werden gehasht</translation>
    </message>
</context>
</TS>
