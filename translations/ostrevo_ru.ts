<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>Перетащите файлы сюда</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>Файлы для хеширования</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>Файлы, перетащенные в окно или добавленные кнопкой «Выбрать файлы», по одному пути в строке</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>Выбрать файлы</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>Выходной файл</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>Путь к отчёту, который записывает кнопка «Хешировать и сохранить»</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>Выбрать выходной файл</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>Включать имя файла</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>Хешировать и сохранить</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>Нет файлов</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>Сначала добавьте файлы.</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>Не указан выходной файл</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>Укажите правильный путь к выходному файлу.</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>Выбор файлов</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>Выбор выходного файла</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>Текстовые файлы (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>Готово</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>Хеши сохранены в файл:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>Выходной файл также есть в списке файлов для хеширования.</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>Не удалось открыть выходной файл для записи.</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>Не удалось записать выходной файл.</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 of %2</source>
        <extracomment>The amount hashed of the whole, as in &quot;27.2 GB of 275 GB&quot;.</extracomment>
        <translation>%1 из %2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/с</translation>
    </message>
    <message>
        <source>, </source>
        <extracomment>Between the amount, the speed and the time left.</extracomment>
        <translation>, </translation>
    </message>
    <message>
        <source>a few seconds left</source>
        <translation>осталось несколько секунд</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>осталась примерно %n секунда</numerusform>
            <numerusform>осталось примерно %n секунды</numerusform>
            <numerusform>осталось примерно %n секунд</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>осталось меньше минуты</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>осталась примерно минута</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>осталась примерно %n минута</numerusform>
            <numerusform>осталось примерно %n минуты</numerusform>
            <numerusform>осталось примерно %n минут</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>остался примерно %n час</numerusform>
            <numerusform>осталось примерно %n часа</numerusform>
            <numerusform>осталось примерно %n часов</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>остался примерно час</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>остался примерно час и %n минута</numerusform>
            <numerusform>остался примерно час и %n минуты</numerusform>
            <numerusform>остался примерно час и %n минут</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>остался примерно %n час и %1 минут</numerusform>
            <numerusform>осталось примерно %n часа и %1 минут</numerusform>
            <numerusform>осталось примерно %n часов и %1 минут</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>Остановка…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>Просмотр файлов…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>Хеширование файла %1 из %2</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>Хеширование файлов</translation>
    </message>
</context>
</TS>
