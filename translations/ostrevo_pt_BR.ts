<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pt_BR">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>Solte arquivos aqui</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>Arquivos para calcular o hash</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>Arquivos soltos na janela ou adicionados com “Procurar arquivos”, um caminho por linha</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>Procurar arquivos</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>Arquivo de saída</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>O caminho do relatório que “Calcular e salvar” grava</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>Procurar saída</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>Incluir nome do arquivo</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>Calcular e salvar</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>Nenhum arquivo</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>Adicione alguns arquivos primeiro.</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>Nenhum caminho de saída</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>Defina um caminho válido para o arquivo de saída.</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>Selecionar arquivos</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>Selecionar arquivo de saída</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>Arquivos de texto (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Concluído</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>Hashes salvos em:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Erro</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>O arquivo de saída também está na lista de arquivos para calcular o hash.</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>Falha ao abrir o arquivo de saída para gravação.</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>Falha ao gravar o arquivo de saída.</translation>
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
        <translation>faltam alguns segundos</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>falta cerca de %n segundo</numerusform>
            <numerusform>faltam cerca de %n segundos</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>falta menos de um minuto</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>falta cerca de um minuto</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>falta cerca de %n minuto</numerusform>
            <numerusform>faltam cerca de %n minutos</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>falta cerca de %n hora</numerusform>
            <numerusform>faltam cerca de %n horas</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>falta cerca de uma hora</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>falta cerca de uma hora e %n minuto</numerusform>
            <numerusform>falta cerca de uma hora e %n minutos</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>falta cerca de %n hora e %1 minutos</numerusform>
            <numerusform>faltam cerca de %n horas e %1 minutos</numerusform>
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
        <translation>Parando…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>Examinando arquivos…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>Calculando o hash do arquivo %1 de %2</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>Calculando o hash de arquivos</translation>
    </message>
</context>
</TS>
