<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>DropWidget</name>
    <message>
        <source>Ostrevo</source>
        <extracomment>The program&apos;s name.</extracomment>
        <translation>Ostrevo</translation>
    </message>
    <message>
        <source>Drop files here</source>
        <translation>将文件拖放到此处</translation>
    </message>
    <message>
        <source>Files to hash</source>
        <translation>要计算哈希的文件</translation>
    </message>
    <message>
        <source>Files dropped on the window or added with Browse Files, one path a row</source>
        <translation>拖放到窗口或通过“浏览文件”添加的文件，每行一个路径</translation>
    </message>
    <message>
        <source>Browse Files</source>
        <translation>浏览文件</translation>
    </message>
    <message>
        <source>Output file</source>
        <translation>输出文件</translation>
    </message>
    <message>
        <source>The path of the report that Hash and Save writes</source>
        <translation>“计算并保存”写入的报告的路径</translation>
    </message>
    <message>
        <source>Browse Output</source>
        <translation>浏览输出</translation>
    </message>
    <message>
        <source>Include filename</source>
        <translation>包含文件名</translation>
    </message>
    <message>
        <source>Hash and Save</source>
        <translation>计算并保存</translation>
    </message>
    <message>
        <source>No files</source>
        <translation>没有文件</translation>
    </message>
    <message>
        <source>Please add some files first.</source>
        <translation>请先添加一些文件。</translation>
    </message>
    <message>
        <source>No output path</source>
        <translation>没有输出路径</translation>
    </message>
    <message>
        <source>Please set a valid output file path.</source>
        <translation>请设置有效的输出文件路径。</translation>
    </message>
    <message>
        <source>Select Files</source>
        <translation>选择文件</translation>
    </message>
    <message>
        <source>Select Output File</source>
        <translation>选择输出文件</translation>
    </message>
    <message>
        <source>Text Files (*.txt)</source>
        <translation>文本文件 (*.txt)</translation>
    </message>
    <message>
        <source>Success</source>
        <translation>成功</translation>
    </message>
    <message>
        <source>Hashes saved to:
%1</source>
        <translation>哈希值已保存到：
%1</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>The output file is also in the list of files to hash.</source>
        <translation>输出文件也在要计算哈希的文件列表中。</translation>
    </message>
    <message>
        <source>Failed to open output file for writing.</source>
        <translation>无法打开输出文件进行写入。</translation>
    </message>
    <message>
        <source>Failed to write output file.</source>
        <translation>无法写入输出文件。</translation>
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
        <translation>，</translation>
    </message>
    <message>
        <source>a few seconds left</source>
        <translation>还剩几秒</translation>
    </message>
    <message numerus="yes">
        <source>about %n seconds left</source>
        <translation>
            <numerusform>还剩约 %n 秒</numerusform>
        </translation>
    </message>
    <message>
        <source>less than a minute left</source>
        <translation>还剩不到一分钟</translation>
    </message>
    <message>
        <source>about a minute left</source>
        <translation>还剩约一分钟</translation>
    </message>
    <message numerus="yes">
        <source>about %n minutes left</source>
        <translation>
            <numerusform>还剩约 %n 分钟</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours left</source>
        <translation>
            <numerusform>还剩约 %n 小时</numerusform>
        </translation>
    </message>
    <message>
        <source>about an hour left</source>
        <translation>还剩约一小时</translation>
    </message>
    <message numerus="yes">
        <source>about an hour and %n minutes left</source>
        <extracomment>%n is always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>还剩约一小时 %n 分钟</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>about %n hours and %1 minutes left</source>
        <extracomment>%n hours from 2 to 9; %1 minutes, always 10, 20, 30, 40 or 50.</extracomment>
        <translation>
            <numerusform>还剩约 %n 小时 %1 分钟</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RunProgress</name>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>Stopping…</source>
        <translation>正在停止…</translation>
    </message>
    <message>
        <source>Looking at files…</source>
        <translation>正在查看文件…</translation>
    </message>
    <message>
        <source>Hashing file %1 of %2</source>
        <translation>正在计算第 %1 个文件的哈希（共 %2 个）</translation>
    </message>
</context>
<context>
    <name>SleepInhibitor</name>
    <message>
        <source>Hashing files</source>
        <extracomment>Why the machine is kept awake, as the desktop tells it.</extracomment>
        <translation>正在计算文件哈希</translation>
    </message>
</context>
</TS>
