<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>Rilascia qui i file</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>File di cui calcolare l’hash</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>File rilasciati sulla finestra o aggiunti con «Sfoglia file», un percorso per riga</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>Sfoglia file</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>File di output</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>Il percorso del resoconto scritto da «Calcola e salva»</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>Sfoglia output</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>Includi nome del file</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>Calcola e salva</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>Nessun file</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>Aggiungere prima alcuni file.</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>Nessun percorso di output</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>Impostare un percorso valido per il file di output.</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>Seleziona file</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>Seleziona file di output</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>File di testo (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Completato</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>Hash salvati in:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Errore</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>Il file di output è anche nell’elenco dei file di cui calcolare l’hash.</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>Impossibile aprire il file di output in scrittura.</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>Impossibile scrivere il file di output.</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 of %2</source>
        <extracomment>The amount hashed of the whole, as in &quot;27.2 GB of 275 GB&quot;.</extracomment>
        <translation>%1 di %2</translation>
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
        <translation>mancano pochi secondi</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>manca circa %n secondo</numerusform>
            <numerusform>mancano circa %n secondi</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>manca meno di un minuto</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>manca circa un minuto</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>manca circa %n minuto</numerusform>
            <numerusform>mancano circa %n minuti</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>manca circa %n ora</numerusform>
            <numerusform>mancano circa %n ore</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>manca circa un’ora</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>manca circa un’ora e %n minuto</numerusform>
            <numerusform>manca circa un’ora e %n minuti</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>manca circa %n ora e %1 minuti</numerusform>
            <numerusform>mancano circa %n ore e %1 minuti</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>Annulla</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>Interruzione in corso…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>Esame dei file in corso…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>Calcolo dell’hash del file %1 di %2</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>Calcolo dell’hash dei file</translation>
    </message>
</context>
</TS>
