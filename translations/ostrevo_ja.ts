<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>ここにファイルをドロップ</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>ハッシュを計算するファイル</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>ウィンドウにドロップしたファイル、または「ファイルを参照」で追加したファイル (1 行に 1 つのパス)</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>ファイルを参照</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>出力ファイル</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>「ハッシュを計算して保存」が書き込むレポートのパス</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>出力先を参照</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>ファイル名を含める</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>ハッシュを計算して保存</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>ファイルがありません</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>先にファイルを追加してください。</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>出力先のパスがありません</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>有効な出力ファイルのパスを指定してください。</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>ファイルの選択</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>出力ファイルの選択</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>テキストファイル (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>完了</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>ハッシュを保存しました:
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>エラー</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>出力ファイルがハッシュを計算するファイルの一覧にも含まれています。</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>出力ファイルを書き込み用に開けませんでした。</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>出力ファイルに書き込めませんでした。</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 of %2</source>
        <extracomment>The amount hashed of the whole, as in &quot;27.2 GB of 275 GB&quot;.</extracomment>
        <translation>%1 / %2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/秒</translation>
    </message>
    <message>
        <source>, </source>
        <extracomment>Between the amount, the speed and the time left.</extracomment>
        <translation>、</translation>
    </message>
    <message>
        <source>a few seconds left</source>
        <translation>残り数秒</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>残り約 %n 秒</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>残り 1 分未満</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>残り約 1 分</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>残り約 %n 分</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>残り約 %n 時間</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>残り約 1 時間</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>残り約 1 時間 %n 分</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>残り約 %n 時間 %1 分</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>キャンセル</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>停止しています…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>ファイルを確認しています…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>ファイル %2 個中 %1 個目のハッシュを計算しています</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>ファイルのハッシュを計算しています</translation>
    </message>
</context>
</TS>
