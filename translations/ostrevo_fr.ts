<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>Déposez des fichiers ici</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>Fichiers à hacher</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>Fichiers déposés sur la fenêtre ou ajoutés avec «&#xa0;Parcourir les fichiers&#xa0;», un chemin par ligne</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>Parcourir les fichiers</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>Fichier de sortie</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>Le chemin du rapport qu’écrit «&#xa0;Hacher et enregistrer&#xa0;»</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>Parcourir la sortie</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>Inclure le nom de fichier</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>Hacher et enregistrer</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>Aucun fichier</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>Veuillez d’abord ajouter des fichiers.</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>Aucun chemin de sortie</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>Veuillez indiquer un chemin valide pour le fichier de sortie.</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>Sélectionner des fichiers</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>Sélectionner le fichier de sortie</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>Fichiers texte (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Succès</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>Empreintes enregistrées dans&#xa0;:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erreur</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>Le fichier de sortie figure aussi dans la liste des fichiers à hacher.</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>Impossible d’ouvrir le fichier de sortie en écriture.</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>Impossible d’écrire le fichier de sortie.</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 of %2</source>
        <extracomment>The amount hashed of the whole, as in &quot;27.2 GB of 275 GB&quot;.</extracomment>
        <translation>%1 sur %2</translation>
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
        <translation>encore quelques secondes</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>encore environ %n seconde</numerusform>
            <numerusform>encore environ %n secondes</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>encore moins d’une minute</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>encore environ une minute</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>encore environ %n minute</numerusform>
            <numerusform>encore environ %n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>encore environ %n heure</numerusform>
            <numerusform>encore environ %n heures</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>encore environ une heure</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>encore environ une heure et %n minute</numerusform>
            <numerusform>encore environ une heure et %n minutes</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>encore environ %n heure et %1 minutes</numerusform>
            <numerusform>encore environ %n heures et %1 minutes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>Arrêt en cours…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>Examen des fichiers…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>Hachage du fichier %1 sur %2</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>Hachage de fichiers</translation>
    </message>
</context>
</TS>
