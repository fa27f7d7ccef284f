<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>Suelte archivos aquí</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>Archivos para calcular el hash</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>Archivos soltados en la ventana o añadidos con «Examinar archivos», una ruta por fila</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>Examinar archivos</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>Archivo de salida</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>La ruta del informe que escribe «Calcular y guardar»</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>Examinar salida</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>Incluir nombre de archivo</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>Calcular y guardar</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>No hay archivos</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>Añada primero algunos archivos.</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>No hay ruta de salida</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>Indique una ruta válida para el archivo de salida.</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>Seleccionar archivos</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>Seleccionar archivo de salida</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>Archivos de texto (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Completado</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>Hashes guardados en:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>El archivo de salida también está en la lista de archivos para calcular el hash.</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>No se pudo abrir el archivo de salida para escribir.</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>No se pudo escribir el archivo de salida.</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 of %2</source>
        <extracomment>The amount hashed of the whole, as in &quot;27.2 GB of 275 GB&quot;.</extracomment>
        <translation>%1 de %2</translation>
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
        <translation>quedan unos segundos</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>queda aproximadamente %n segundo</numerusform>
            <numerusform>quedan aproximadamente %n segundos</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>queda menos de un minuto</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>queda aproximadamente un minuto</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>queda aproximadamente %n minuto</numerusform>
            <numerusform>quedan aproximadamente %n minutos</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>queda aproximadamente %n hora</numerusform>
            <numerusform>quedan aproximadamente %n horas</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>queda aproximadamente una hora</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>queda aproximadamente una hora y %n minuto</numerusform>
            <numerusform>queda aproximadamente una hora y %n minutos</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>queda aproximadamente %n hora y %1 minutos</numerusform>
            <numerusform>quedan aproximadamente %n horas y %1 minutos</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>Cancelar</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>Deteniendo…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>Examinando archivos…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>Calculando el hash del archivo %1 de %2</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>Calculando el hash de archivos</translation>
    </message>
</context>
</TS>
