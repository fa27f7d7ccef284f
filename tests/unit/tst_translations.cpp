// The program's translations: every .ts complete, with the placeholders of its sources and the
// plural forms of its language, the built .qm giving those forms, and the desktop entry and the
// metainfo in the same languages.

#include "progresstext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

namespace {

// One <message> entry of a .ts file, filled by readMessage(). Context and source together identify
// it in keys(), and the remaining fields are what complete() checks.
struct Message
{
    QString context;
    QString source;
    bool numerus = false;
    // Why the entry is not a finished translation; empty when it is one.
    QString unfinished;
    // With numerus set, one string for each <numerusform>, in the order of the file; otherwise the
    // single text of <translation>. An entry without a <translation> leaves the list empty, which
    // complete() reports as 0 forms.
    QStringList translations;
};

// What readTs() got out of one file. The messages count only while error is empty: after a parse
// error the list still holds whatever was read before it.
struct TsFile
{
    QString language;
    QList<Message> messages;
    QString error;
};

// The directory macro has to expand to a string literal, because it is joined to the file name at
// compile time. "pt_BR" gives ostrevo_pt_BR.ts in that directory.
QString tsPath(const QString &language)
{
    return QStringLiteral(OSTREVO_TS_DIR "/ostrevo_%1.ts").arg(language);
}

// Expects the reader on the start tag of a <message> and leaves it on the matching end tag, so
// that the loop in readTs() goes on with the next sibling.
void readMessage(QXmlStreamReader &xml, const QString &context, QList<Message> &messages)
{
    Message message;
    message.context = context;
    // The attributes belong to the current start tag, so they are read before the loop moves the
    // reader on.
    message.numerus = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("source")) {
            message.source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            // Taken before readElementText(), which moves on to the end tag. A finished
            // translation has no type attribute; a value such as "unfinished" is kept for the
            // failure text in complete().
            message.unfinished = xml.attributes().value(QLatin1String("type")).toString();
            if (!message.numerus) {
                message.translations.append(xml.readElementText());
                continue;
            }
            // Ends at </translation>, since readNextStartElement() returns false on reaching the
            // end tag of the enclosing element. The outer loop can then carry on within the
            // message.
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("numerusform"))
                    message.translations.append(xml.readElementText());
                else
                    xml.skipCurrentElement();
            }
        } else {
            // Elements that are not needed must still be consumed. Otherwise the next
            // readNextStartElement() would look inside this one, meet its end tag and return
            // false, which would end the loop before the rest of the message was read.
            xml.skipCurrentElement();
        }
    }
    // Appended whatever was found, so that an incomplete entry reaches the checks instead of
    // dropping out of the list.
    messages.append(message);
}

// Walks TS, context and message in nested loops, each consuming its own element. It never fails
// outright: a file that cannot be opened, malformed XML and a missing language are told through
// error, which the caller has to look at.
TsFile readTs(const QString &path)
{
    TsFile ts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ts.error = file.errorString();
        return ts;
    }
    QXmlStreamReader xml(&file);
    if (xml.readNextStartElement() && xml.name() == QLatin1String("TS")) {
        ts.language = xml.attributes().value(QLatin1String("language")).toString();
        while (xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("context")) {
                xml.skipCurrentElement();
                continue;
            }
            // Starts empty for each <context>. Messages take the name read so far, so <name> has
            // to come before them, as it does in Qt's format.
            QString context;
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("name"))
                    context = xml.readElementText();
                else if (xml.name() == QLatin1String("message"))
                    readMessage(xml, context, ts.messages);
                else
                    xml.skipCurrentElement();
            }
        }
    }
    // The parser's own error goes first, as it is the more exact one: a file broken at its start
    // has no language either. A root element other than TS raises no parser error and is caught by
    // the empty language.
    if (xml.hasError())
        ts.error = xml.errorString();
    else if (ts.language.isEmpty())
        ts.error = QStringLiteral("no <TS language=...> element");
    return ts;
}

// %1 to %99 and %n, with or without L (the locale's digits).
QSet<QString> placeholders(const QString &text)
{
    // "%L1 of %2" gives {"%L1", "%2"}. As a set it ignores order and repetition, so a translation
    // may move its placeholders around, but "%1" in place of "%L1" counts as a difference. "%0" is
    // not matched.
    static const QRegularExpression placeholder(QStringLiteral("%L?(n|[1-9][0-9]?)"));
    QSet<QString> found;
    for (const QRegularExpressionMatch &match : placeholder.globalMatch(text))
        found.insert(match.captured());
    return found;
}

// Names each message as "context|source", so the same source text in two contexts stays two keys.
// With numerusOnly set, the messages without plural forms are left out.
QSet<QString> keys(const TsFile &ts, bool numerusOnly)
{
    QSet<QString> found;
    for (const Message &message : ts.messages) {
        if (message.numerus || !numerusOnly)
            found.insert(message.context + QLatin1Char('|') + message.source);
    }
    return found;
}

// Each language with the number of plural forms Qt gives it; English has its plural forms alone.
const QList<std::pair<QString, int>> languages
    = {{QStringLiteral("de"), 2}, {QStringLiteral("en"), 2}, {QStringLiteral("es"), 2},
        {QStringLiteral("fr"), 2}, {QStringLiteral("it"), 2}, {QStringLiteral("ja"), 1},
        {QStringLiteral("pt_BR"), 2}, {QStringLiteral("ru"), 3}, {QStringLiteral("zh_CN"), 1}};
// Has to be a language whose file holds every message. English would not do, as its file has the
// plural messages alone.
const QString referenceLanguage = QStringLiteral("de");

} // namespace

// Qt Test runs each slot once for every row of the _data() slot named after it;
// everyFileHasItsRow() has none and runs once. The slots share no state: each one reads the files
// it needs again.
class tst_Translations : public QObject
{
    Q_OBJECT

private slots:
    void complete_data();
    void complete();
    void sameMessagesAsTheReference_data();
    void sameMessagesAsTheReference();
    void everyFileHasItsRow();
    void desktopEntryAndMetainfo_data();
    void desktopEntryAndMetainfo();
    void foundForTheLocale_data();
    void foundForTheLocale();
    void builtPluralForms_data();
    void builtPluralForms();
};

void tst_Translations::complete_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("pluralForms");

    for (const auto &[language, pluralForms] : languages)
        QTest::newRow(qPrintable(language)) << language << pluralForms;
}

void tst_Translations::complete()
{
    QFETCH(QString, language);
    QFETCH(int, pluralForms);

    const TsFile ts = readTs(tsPath(language));
    QVERIFY2(ts.error.isEmpty(), qPrintable(ts.error));
    // Takes the bare language or one with a territory: for "de" both "de" and "de_DE" pass. The
    // underscore keeps a longer code that merely begins with the same letters from passing.
    QVERIFY2(ts.language == language || ts.language.startsWith(language + QLatin1Char('_')),
        qPrintable(QStringLiteral("the file says it is %1").arg(ts.language)));
    // Without this a file with no messages would pass, as the loop below would have nothing to
    // check.
    QVERIFY(!ts.messages.isEmpty());
    for (const Message &message : ts.messages) {
        const QString where = message.context + QStringLiteral(": ") + message.source;
        QVERIFY2(message.unfinished.isEmpty(), qPrintable(message.unfinished + QStringLiteral(": ") + where));
        // A plural message in Russian needs 3 forms and one in Japanese 1; a message without
        // plurals needs exactly 1 in any language.
        QVERIFY2(message.translations.size() == (message.numerus ? pluralForms : 1),
            qPrintable(QStringLiteral("%1 forms: ").arg(message.translations.size()) + where));
        // Each plural form is checked by itself, so %n has to stand in all of them, the singular
        // included.
        for (const QString &translation : message.translations) {
            QVERIFY2(!translation.isEmpty(), qPrintable(QStringLiteral("empty: ") + where));
            QVERIFY2(placeholders(translation) == placeholders(message.source),
                qPrintable(QStringLiteral("'%1' for '%2'").arg(translation, where)));
        }
    }
}

void tst_Translations::sameMessagesAsTheReference_data()
{
    // The same rows, one for each language; the pluralForms column is simply not fetched here.
    complete_data();
}

// A text added to the program but missing from a language would stay English in it.
void tst_Translations::sameMessagesAsTheReference()
{
    QFETCH(QString, language);

    // In the reference's own row both variables hold the same file, so that row checks no more
    // than that the file can be read.
    const TsFile reference = readTs(tsPath(referenceLanguage));
    const TsFile ts = readTs(tsPath(language));
    QVERIFY2(ts.error.isEmpty(), qPrintable(ts.error));
    // English needs nothing but the forms of its plurals.
    QCOMPARE(keys(ts, false), keys(reference, language == QLatin1String("en")));
}

// A new language's file needs its row above, with its number of plural forms.
void tst_Translations::everyFileHasItsRow()
{
    QStringList expected;
    for (const auto &[language, pluralForms] : languages)
        expected.append(QStringLiteral("ostrevo_%1.ts").arg(language));
    // The comparison goes by position, so this list is sorted to match the directory's, which
    // comes by name. A file without a row and a row without a file both make the lists differ.
    expected.sort();
    QCOMPARE(
        QDir(QStringLiteral(OSTREVO_TS_DIR)).entryList({QStringLiteral("*.ts")}, QDir::Files, QDir::Name),
        expected);
}

void tst_Translations::desktopEntryAndMetainfo_data()
{
    QTest::addColumn<QString>("language");

    for (const auto &[language, pluralForms] : languages) {
        // English gets no row, because the entries without a language tag are already in English.
        if (language != QLatin1String("en"))
            QTest::newRow(qPrintable(language)) << language;
    }
}

// What the application list and a software centre show, in the languages of the program.
void tst_Translations::desktopEntryAndMetainfo()
{
    QFETCH(QString, language);

    QFile entry(QStringLiteral(OSTREVO_PACKAGING_DIR "/ostrevo.desktop"));
    QVERIFY2(entry.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(entry.errorString()));
    const QString entryText = QString::fromUtf8(entry.readAll());
    for (const char *key : {"GenericName", "Comment", "Keywords"}) {
        // For German the first key looked for is "GenericName[de]=". The newline in front ties it
        // to the start of a line, so a longer key ending in the same words does not count; mid(1)
        // drops that newline from the failure text.
        const QString line = QStringLiteral("\n%1[%2]=").arg(QLatin1String(key), language);
        QVERIFY2(entryText.contains(line), qPrintable(line.mid(1)));
    }

    QFile metainfo(QStringLiteral(OSTREVO_PACKAGING_DIR "/org.example.ostrevo.metainfo.xml.in"));
    QVERIFY2(metainfo.open(QIODevice::ReadOnly), qPrintable(metainfo.errorString()));
    QXmlStreamReader xml(&metainfo);
    QMap<QString, int> untranslated;
    QMap<QString, int> translated;
    // Visits every start tag at any depth, unlike the nested loops of readTs(), so an element is
    // counted by its name wherever it stands.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString element = xml.name().toString();
        // Compared as it is written, so Brazilian Portuguese has to be tagged "pt_BR", as in the
        // list of languages. Elements in the other languages go into neither map.
        const auto lang = xml.attributes().value(QLatin1String("xml:lang"));
        if (lang.isEmpty())
            ++untranslated[element];
        else if (lang == language)
            ++translated[element];
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // As many translated elements as untranslated ones: four paragraphs need four in the language.
    // value() gives 0 for a missing name without inserting it, which keeps the size checked below
    // true.
    for (const QString &element : {QStringLiteral("summary"), QStringLiteral("p"), QStringLiteral("caption")})
        QCOMPARE(translated.value(element), untranslated.value(element));
    // Guards what equal counts let through: with none of the three elements present, each
    // comparison would hold as 0 == 0. It also fails if a fourth element, such as a name, is
    // translated.
    QCOMPARE(translated.size(), 3);
}

// An empty language means that no file of the program may be found for the locale.
void tst_Translations::foundForTheLocale_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("language");

    QTest::newRow("de_DE") << QStringLiteral("de_DE") << QStringLiteral("de");
    QTest::newRow("de_AT") << QStringLiteral("de_AT") << QStringLiteral("de");
    QTest::newRow("en_US") << QStringLiteral("en_US") << QStringLiteral("en");
    // There is no file for Mexico, so the lookup has to fall back from es_MX to es.
    QTest::newRow("es_MX") << QStringLiteral("es_MX") << QStringLiteral("es");
    QTest::newRow("fr_CA") << QStringLiteral("fr_CA") << QStringLiteral("fr");
    QTest::newRow("it_IT") << QStringLiteral("it_IT") << QStringLiteral("it");
    QTest::newRow("ja_JP") << QStringLiteral("ja_JP") << QStringLiteral("ja");
    QTest::newRow("pt_BR") << QStringLiteral("pt_BR") << QStringLiteral("pt_BR");
    QTest::newRow("ru_RU") << QStringLiteral("ru_RU") << QStringLiteral("ru");
    QTest::newRow("zh_CN") << QStringLiteral("zh_CN") << QStringLiteral("zh_CN");
    // Portugal's Portuguese and Taiwan's Chinese are not Brazil's or China's.
    QTest::newRow("pt_PT") << QStringLiteral("pt_PT") << QString();
    QTest::newRow("zh_TW") << QStringLiteral("zh_TW") << QString();
    // Finds nothing at all, not even the English file that en_US gets.
    QTest::newRow("C") << QStringLiteral("C") << QString();
}

// The program's file and Qt's for the user's locale, looked up as the program looks them up.
void tst_Translations::foundForTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QString, language);

    QTranslator translator;
    // Joins the prefix, the underscore and the locale's name, and tries shorter names after longer
    // ones: for de_AT, ostrevo_de_AT comes before ostrevo_de.
    const bool found = translator.load(
        QLocale(locale), QStringLiteral("ostrevo"), QStringLiteral("_"), QStringLiteral(OSTREVO_QM_DIR));
    // Both outcomes are compared as a file name, empty for none, so a file found where there
    // should be none shows up by name in the failure.
    QCOMPARE(found ? QFileInfo(translator.filePath()).fileName() : QString(),
        language.isEmpty() ? QString() : QStringLiteral("ostrevo_%1.qm").arg(language));
    // Qt's own texts are in English in its sources, so without a language, or with English, there
    // is no further file to look for.
    if (language.isEmpty() || language == QLatin1String("en"))
        return;
    QTranslator qtTranslator;
    QVERIFY2(qtTranslator.load(QLocale(locale), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)),
        "no Qt translation for the language (Debian's qt6-translations-l10n)");
}

void tst_Translations::builtPluralForms_data()
{
    // The values streamed into a row must have exactly the types of the columns. A plain 20 is an
    // int, which Qt Test does not take for qint64, hence the casts.
    QTest::addColumn<QString>("language");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("expected");

    // English keeps the words of the source.
    QTest::newRow("en 20 s") << QStringLiteral("en") << qint64(20) << QStringLiteral("about 20 seconds left");
    QTest::newRow("en 2 min") << QStringLiteral("en") << qint64(120)
                              << QStringLiteral("about 2 minutes left");
    // 5400 seconds. A single hour is put in words, "an hour", while 3 hours below are put as a
    // number.
    QTest::newRow("en 1 h 30 min") << QStringLiteral("en") << qint64(90 * 60)
                                   << QStringLiteral("about an hour and 30 minutes left");
    QTest::newRow("en 3 h 10 min") << QStringLiteral("en") << qint64(190 * 60)
                                   << QStringLiteral("about 3 hours and 10 minutes left");
    // 97200 seconds: past a day the time is still told in hours, and with no minutes over, the
    // second part is gone.
    QTest::newRow("en 27 h") << QStringLiteral("en") << qint64(27 * 3600)
                             << QStringLiteral("about 27 hours left");
    // Russian: one form after 1, 21, 31…, another after 2–4, 22–24…, a third after 5–20, 25–30….
    QTest::newRow("ru 21 min") << QStringLiteral("ru") << qint64(21 * 60)
                               << QStringLiteral("осталась примерно 21 минута");
    QTest::newRow("ru 22 min") << QStringLiteral("ru") << qint64(22 * 60)
                               << QStringLiteral("осталось примерно 22 минуты");
    QTest::newRow("ru 12 min") << QStringLiteral("ru") << qint64(12 * 60)
                               << QStringLiteral("осталось примерно 12 минут");
    QTest::newRow("ru 25 min") << QStringLiteral("ru") << qint64(25 * 60)
                               << QStringLiteral("осталось примерно 25 минут");
    // The verb changes along with the noun: "остался" for 21 hours, "осталась" for 21 minutes,
    // "осталось" in the other Russian rows. The forms therefore have to cover the verb as well as
    // the unit.
    QTest::newRow("ru 21 h") << QStringLiteral("ru") << qint64(21 * 3600)
                             << QStringLiteral("остался примерно 21 час");
    // Each of the two numbers takes its own form: 3 the second, "часа", and 10 the third, "минут".
    // In the next row 5 and 20 both take the third.
    QTest::newRow("ru 3 h 10 min") << QStringLiteral("ru") << qint64(190 * 60)
                                   << QStringLiteral("осталось примерно 3 часа и 10 минут");
    QTest::newRow("ru 5 h 20 min") << QStringLiteral("ru") << qint64(320 * 60)
                                   << QStringLiteral("осталось примерно 5 часов и 20 минут");
    QTest::newRow("fr 2 min") << QStringLiteral("fr") << qint64(120)
                              << QStringLiteral("encore environ 2 minutes");
    QTest::newRow("de 2 h 30 min") << QStringLiteral("de") << qint64(150 * 60)
                                   << QStringLiteral("noch etwa 2 Stunden und 30 Minuten");
    // Japanese has one form, whatever the number.
    QTest::newRow("ja 40 s") << QStringLiteral("ja") << qint64(40) << QStringLiteral("残り約 40 秒");
}

void tst_Translations::builtPluralForms()
{
    QFETCH(QString, language);
    QFETCH(qint64, seconds);
    QFETCH(QString, expected);

    QTranslator translator;
    // Loaded by its exact name, not through a locale, so the row tests the file of its own
    // language with no fallback from a locale.
    QVERIFY(translator.load(QStringLiteral("ostrevo_") + language, QStringLiteral(OSTREVO_QM_DIR)));
    // timeLeft() is given no language; it gets its words from the translators installed in the
    // application.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    const QString shown = ProgressText::timeLeft(seconds);
    // Comes before the comparison because a failing QCOMPARE returns from the function at once,
    // and the next row must not start with this language still installed.
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(shown, expected);
}

// Creates a QCoreApplication, which is enough for installing translators, so the tests run without
// a display.
QTEST_GUILESS_MAIN(tst_Translations)
#include "tst_translations.moc"
