// The EEPROM text: digit rule, pair walk, format check, conversion, compare,
// and the lines of the editor and the file.
#include <QByteArrayList>
#include <QTest>
#include <memory>
#include <random>

#include "eepromtext.h"
#include "eepromtextcheck.h"
#include "testmain.h"

using core::kRomSize;
using core::RomBytes;

namespace {

// Lines travel as byte arrays, not QString, so that codes above 127 and control characters reach
// the text functions unchanged. Empty lines are kept, since they count as line breaks.
std::vector<std::string> ToLines(const QByteArrayList &list) {
    std::vector<std::string> lines;
    for (const QByteArray &line : list) lines.push_back(line.toStdString());
    return lines;
}

QByteArrayList ToList(const std::vector<std::string> &lines) {
    QByteArrayList list;
    for (const std::string &line : lines) list.append(QByteArray::fromStdString(line));
    return list;
}

// An image whose every byte differs from its neighbours, so that a byte
// written by mistake shows.
RomBytes MarkedImage() {
    RomBytes image;
    // XOR with a constant maps each index to a different value, starting 0xA5, 0xA4, 0xA7, so a
    // shifted byte is noticed as well as an overwritten one.
    for (std::size_t k = 0; k < kRomSize; ++k) image[k] = static_cast<std::uint8_t>(0xA5 ^ k);
    return image;
}

// Pairs "00 01 02 ..." of the values first, first + 1, ..., 16 to a line.
std::vector<std::string> CountingLines(std::size_t count, std::size_t first = 0) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < count; ++k) {
        // A new line opens at k = 0, 16, 32 and so on, before the first pair is appended, so
        // back() always has a line to work on. A count of 0 gives no lines.
        if (k % 16 == 0) lines.emplace_back();
        char pair[4];
        // Two digits, the separator and the terminating zero fill the four characters exactly; the
        // mask keeps the value to two digits. The space after the last pair of a line is needed
        // too: without it the CR would be taken as the separator and the LF would start the next
        // pair.
        std::snprintf(pair, sizeof pair, "%02X ", static_cast<unsigned>((first + k) & 0xFF));
        lines.back() += pair;
    }
    return lines;
}

}  // namespace

// The slots go from single characters to whole texts: digit, pair, write path, compare, the
// 256-pair limit, the line functions, and at last random texts against general properties. Rows
// with odd input are specified results, not don't-cares, so a stricter parser would fail here.
class TestEepromText : public QObject {
    Q_OBJECT

  private slots:
    void hexDigitValue_data();
    void hexDigitValue();
    void pairValue_data();
    void pairValue();
    void writePath_data();
    void writePath();
    void compare_data();
    void compare();
    void fullImageOf256Pairs();
    void moreThan256Pairs();
    void splitLines_data();
    void splitLines();
    void contentText_data();
    void contentText();
    void randomTexts();
};

void TestEepromText::hexDigitValue_data() {
    // Characters are given as int so that codes such as 224 and 255 stay positive whether or not
    // char is signed.
    QTest::addColumn<int>("character");
    QTest::addColumn<int>("value");
    QTest::newRow("0") << int('0') << 0;
    QTest::newRow("9") << int('9') << 9;
    QTest::newRow("A") << int('A') << 10;
    QTest::newRow("a") << int('a') << 10;
    QTest::newRow("F") << int('F') << 15;
    QTest::newRow("f") << int('f') << 15;
    // Letters count on past F: G is 71 - 55 = 16.
    QTest::newRow("G beyond the digits") << int('G') << 16;
    QTest::newRow("g beyond the digits") << int('g') << 16;
    QTest::newRow("z") << int('z') << 35;
    // In these rows a character that is neither digit nor letter gives its code minus 55, so '@'
    // (64) gives 9, the same value as the digit 9.
    QTest::newRow("@ just before A") << int('@') << 9;
    // Only a to z are raised to upper case first. The backquote (96) and the brace (123) lie just
    // outside and keep their codes: 96 - 55 = 41 and 123 - 55 = 68.
    QTest::newRow("backquote is no letter") << int('`') << 41;
    QTest::newRow("brace is no letter") << int('{') << 68;
    // Codes below 55 that are no digits give negative values: 13 - 55 = -42. The result therefore
    // has to be a signed type.
    QTest::newRow("CR") << int('\r') << -42;
    QTest::newRow("LF") << int('\n') << -45;
    QTest::newRow("space") << int(' ') << -23;
    QTest::newRow("code 0") << 0 << -55;
    QTest::newRow("code 224 keeps its case") << 224 << 169;
    QTest::newRow("code 255") << 255 << 200;
}

void TestEepromText::hexDigitValue() {
    QFETCH(int, character);
    QFETCH(int, value);
    // The cast restores codes 128 to 255 to the unsigned range the digit rule works on.
    QCOMPARE(core::HexDigitValue(static_cast<unsigned char>(character)), value);
}

void TestEepromText::pairValue_data() {
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("value");
    QTest::newRow("00") << int('0') << int('0') << 0x00;
    QTest::newRow("FF") << int('F') << int('F') << 0xFF;
    QTest::newRow("lower case") << int('a') << int('b') << 0xAB;
    QTest::newRow("0G") << int('0') << int('G') << 0x10;
    // A pair is 16 times the first value plus the second, reduced to one byte: 16 * 16 + 0 = 256
    // becomes 0.
    QTest::newRow("G0 wraps past 255") << int('G') << int('0') << 0x00;
    QTest::newRow("zz wraps past 255") << int('z') << int('z') << (16 * 35 + 35) % 256;
    // 16 * 1 - 42 = -26, and -26 + 256 = 230, which is 0xE6.
    QTest::newRow("1 and CR is negative") << int('1') << int('\r') << 0xE6;
    // In C++ the remainder of a negative number is negative. Adding 1024, a multiple of 256, makes
    // the operand positive without changing the byte: -714 + 1024 = 310, and 310 % 256 = 54.
    QTest::newRow("CR CR") << int('\r') << int('\r') << (16 * -42 - 42 + 1024) % 256;
    QTest::newRow("two code 0") << 0 << 0 << (16 * -55 - 55 + 1024) % 256;
    QTest::newRow("two code 255") << 255 << 255 << (16 * 200 + 200) % 256;
}

void TestEepromText::pairValue() {
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, value);
    QCOMPARE(int(core::PairValue(static_cast<char>(a), static_cast<char>(b))), value);
}

// The write as the content window runs it: the editor's lines become the
// content text; an empty text does nothing; the check runs over the whole
// text before the conversion touches the image.
void TestEepromText::writePath_data() {
    // The bytes column holds what the write must store at the start of the image. For a rejected
    // text it is empty, so the whole image must keep its old content.
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("one line") << QByteArrayList{"00 11 22"} << true
                              << QByteArray::fromHex("001122");
    // The walk takes two characters as a pair and passes over one as separator, whatever it is; a
    // CR LF found where a pair would start is passed over as a line break.
    QTest::newRow("two lines, separator before the break")
        << QByteArrayList{"00 11 ", "22 33"} << true << QByteArray::fromHex("00112233");
    // Here the CR after 11 is used up as the separator. The following pairs become LF with '2' and
    // space with '3', and the text is rejected.
    QTest::newRow("two lines, no separator before the break")
        << QByteArrayList{"00 11", "22 33"} << false << QByteArray();
    QTest::newRow("lower case") << QByteArrayList{"ab cd"} << true << QByteArray::fromHex("abcd");
    QTest::newRow("letter beyond F") << QByteArrayList{"0G"} << true << QByteArray::fromHex("10");
    // The first pair is '0' with the space, '1' is passed over as separator, and the space in a
    // digit position makes the check fail.
    QTest::newRow("single digit then space") << QByteArrayList{"0 12"} << false << QByteArray();
    QTest::newRow("comma and semicolon separators")
        << QByteArrayList{"00,11;22"} << true << QByteArray::fromHex("001122");
    // The separator is not examined: "00" is taken, '1' skipped, "12" taken, the last '2' skipped,
    // which gives 00 12.
    QTest::newRow("no separators")
        << QByteArrayList{"001122"} << true << QByteArray::fromHex("0012");
    // ContentText ends the line with CR LF, so '1' finds the CR as its second digit. The check
    // lets this through and the pair is stored as 0xE6.
    QTest::newRow("lone digit pairs with the CR")
        << QByteArrayList{"00 1"} << true << QByteArray::fromHex("00e6");
    QTest::newRow("empty line passed over")
        << QByteArrayList{"00 ", "", "11 "} << true << QByteArray::fromHex("0011");
    QTest::newRow("final line break")
        << QByteArrayList{"00 11 ", ""} << true << QByteArray::fromHex("0011");
    QTest::newRow("empty editor") << QByteArrayList{""} << true << QByteArray();
    QTest::newRow("no lines") << QByteArrayList{} << true << QByteArray();
}

void TestEepromText::writePath() {
    QFETCH(QByteArrayList, lines);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, bytes);

    const std::string text = core::ContentText(ToLines(lines));
    const RomBytes before = MarkedImage();
    RomBytes image = before;
    // An empty text reaches neither the check nor the conversion, so its accepted value is not
    // tested against CheckFormat; it only lets the compare at the end run.
    if (!text.empty()) {
        QCOMPARE(core::CheckFormat(text), accepted);
        // ConvertText returns the number of bytes it stored, which must agree with the expected
        // bytes before their values are looked at.
        if (accepted) QCOMPARE(core::ConvertText(text, image), std::size_t(bytes.size()));
    }
    for (std::size_t k = 0; k < kRomSize; ++k) {
        // Bytes past the converted ones have to keep their marked values: a short text replaces
        // the start of the image and leaves the rest alone.
        const std::uint8_t expected =
            k < std::size_t(bytes.size()) ? std::uint8_t(bytes[qsizetype(k)]) : before[k];
        QVERIFY2(image[k] == expected, qPrintable(QStringLiteral("byte %1").arg(k)));
    }
    // What a write stored, the compare of the same text accepts.
    if (accepted) QVERIFY(core::MatchesImage(text, image));
}

void TestEepromText::compare_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<bool>("matches");
    const QByteArray start = QByteArray::fromHex("001122");
    // The bytes the text does not reach are not compared. Here three pairs decide and the
    // remaining image does not matter.
    QTest::newRow("text covers the start only") << QByteArray("00 11 22\r\n") << start << true;
    QTest::newRow("first pair differs") << QByteArray("01 11 22\r\n") << start << false;
    QTest::newRow("last pair differs") << QByteArray("00 11 23\r\n") << start << false;
    QTest::newRow("lower case") << QByteArray("ab cd\r\n") << QByteArray::fromHex("abcd") << true;
    QTest::newRow("upper case") << QByteArray("AB CD\r\n") << QByteArray::fromHex("abcd") << true;
    // Without pairs there is nothing to disagree, so an empty text matches any image; so does a
    // text of line breaks alone.
    QTest::newRow("empty text") << QByteArray() << QByteArray::fromHex("ff") << true;
    QTest::newRow("line breaks only")
        << QByteArray("\r\n\r\n") << QByteArray::fromHex("ff") << true;
    // No format check: a space in a digit position counts by the digit rule.
    QTest::newRow("malformed text by the digit rule")
        << QByteArray("0 12\r\n") << QByteArray::fromHex("e9f6") << true;
}

void TestEepromText::compare() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, device);
    QFETCH(bool, matches);
    RomBytes image;
    // The filling gives the bytes behind the device's start a value that none of these texts
    // contain, so a compare that went on too far would find a difference.
    image.fill(0x5A);
    std::copy(device.begin(), device.end(), image.begin());
    QCOMPARE(core::MatchesImage(text.toStdString(), image), matches);
}

// This is the largest text the check accepts: 16 lines of 16 pairs counting 00 to FF, so that each
// stored byte must equal its own index.
void TestEepromText::fullImageOf256Pairs() {
    const std::string text = core::ContentText(CountingLines(kRomSize));
    QCOMPARE(core::CountPairs(text), kRomSize);
    QVERIFY(core::CheckFormat(text));
    RomBytes image = MarkedImage();
    QCOMPARE(core::ConvertText(text, image), kRomSize);
    for (std::size_t k = 0; k < kRomSize; ++k) QCOMPARE(int(image[k]), int(k));
    QVERIFY(core::MatchesImage(text, image));

    // The device differs from the text only in its last byte.
    image[kRomSize - 1] ^= 0x01;
    // The last byte is now 0xFE against FF in the text. A compare that stopped one pair early
    // would still report a match.
    QVERIFY(!core::MatchesImage(text, image));
}

void TestEepromText::moreThan256Pairs() {
    // 256 pairs counting 00..FF, then 44 surplus pairs of other values: a
    // conversion that wrapped around to byte 0 would overwrite the start.
    std::vector<std::string> lines = CountingLines(kRomSize);
    // The surplus runs from 80 to AB, so none of it equals the 00 to 2B that a wrap-around would
    // overwrite.
    const std::vector<std::string> surplus = CountingLines(44, 0x80);
    lines.insert(lines.end(), surplus.begin(), surplus.end());
    const std::string text = core::ContentText(lines);
    QCOMPARE(core::CountPairs(text), kRomSize + 44);

    // The text has the same shape as the full image that passed, 16 pairs to a line with a
    // separator after each, so the count of 300 is what makes it fail.
    QVERIFY(!core::CheckFormat(text));

    // The guard directly follows the image in the struct, so bytes written past position 255 land
    // in it and can be seen.
    struct {
        RomBytes image;
        std::array<std::uint8_t, 64> guard;
    } buffer;
    buffer.image = MarkedImage();
    buffer.guard.fill(0x77);
    // The conversion does not rely on the format check having run: it stops at the image's size
    // and reports 256, not 300.
    QCOMPARE(core::ConvertText(text, buffer.image), kRomSize);
    for (std::size_t k = 0; k < kRomSize; ++k) QCOMPARE(int(buffer.image[k]), int(k));
    for (std::uint8_t byte : buffer.guard) QCOMPARE(int(byte), 0x77);

    // The first 256 pairs match, yet the text is no image of the EEPROM. The
    // bytes behind the image hold the surplus values, so that a compare that
    // read on past the image would find them equal.
    for (std::size_t j = 0; j < buffer.guard.size(); ++j) buffer.guard[j] = 0x80 + j;
    // The 44 surplus pairs equal the first 44 guard bytes, so no difference in values is left to
    // find; the compare must reject the text for its length.
    QVERIFY(!core::MatchesImage(text, buffer.image));
}

void TestEepromText::splitLines_data() {
    QTest::addColumn<QByteArray>("fileText");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("joined");
    // A split always yields at least one line, so an empty file is one empty line and not an empty
    // list.
    QTest::newRow("empty") << QByteArray() << QByteArrayList{""} << QByteArray();
    QTest::newRow("one line") << QByteArray("00 11") << QByteArrayList{"00 11"}
                              << QByteArray("00 11");
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << QByteArrayList{"a", "b"}
                           << QByteArray("a\r\nb");
    // A break at the end opens one more, empty line. This is what lets the join put the final
    // break back.
    QTest::newRow("final CR LF") << QByteArray("a\r\n") << QByteArrayList{"a", ""}
                                 << QByteArray("a\r\n");
    QTest::newRow("line breaks only")
        << QByteArray("\r\n\r\n") << QByteArrayList{"", "", ""} << QByteArray("\r\n\r\n");
    // An LF alone also ends a line, but the join writes CR LF. The original file's bytes therefore
    // do not come back here; the lines do.
    QTest::newRow("lone LF") << QByteArray("a\nb\n") << QByteArrayList{"a", "b", ""}
                             << QByteArray("a\r\nb\r\n");
    QTest::newRow("lone CR stays")
        << QByteArray("a\rb\r") << QByteArrayList{"a\rb\r"} << QByteArray("a\rb\r");
    // Just the one CR directly before the LF belongs to the break, and an earlier one stays in the
    // line.
    QTest::newRow("CR before CR LF")
        << QByteArray("a\r\r\nb") << QByteArrayList{"a\r", "b"} << QByteArray("a\r\r\nb");
    QTest::newRow("LF before CR LF")
        << QByteArray("a\n\r\nb") << QByteArrayList{"a", "", "b"} << QByteArray("a\r\n\r\nb");
}

void TestEepromText::splitLines() {
    QFETCH(QByteArray, fileText);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, joined);
    QCOMPARE(ToList(core::SplitLines(fileText.toStdString())), lines);
    QCOMPARE(QByteArray::fromStdString(core::JoinLines(ToLines(lines))), joined);
    // Splitting the joined text must return the same lines, so saving and loading again changes
    // nothing even where the first load normalised the breaks.
    QCOMPARE(ToList(core::SplitLines(joined.toStdString())), lines);
}

void TestEepromText::contentText_data() {
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("text");
    // Unlike the join, which puts breaks between lines, the content text ends its last line with
    // CR LF as well, unless that line is empty.
    QTest::newRow("no lines") << QByteArrayList{} << QByteArray();
    QTest::newRow("one empty line") << QByteArrayList{""} << QByteArray();
    QTest::newRow("last line included") << QByteArrayList{"00 11"} << QByteArray("00 11\r\n");
    QTest::newRow("empty last line does not count")
        << QByteArrayList{"00 ", ""} << QByteArray("00 \r\n");
    // The second empty line still counts as a line and adds its break, so the text ends in two
    // breaks and not in one.
    QTest::newRow("only the last empty line is dropped")
        << QByteArrayList{"00 ", "", ""} << QByteArray("00 \r\n\r\n");
    QTest::newRow("empty line inside")
        << QByteArrayList{"00 ", "", "11 "} << QByteArray("00 \r\n\r\n11 \r\n");
}

void TestEepromText::contentText() {
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(core::ContentText(ToLines(lines))), text);
}

// Random texts, mostly of digits, separators and line breaks, with some
// arbitrary bytes. Each text sits in a buffer of exactly its size, so that a
// sanitizer build sees any read past its end.
void TestEepromText::randomTexts() {
    // The seed is fixed and the draws use the generator directly with %, not a standard
    // distribution, whose results may differ between libraries. A failing round thus comes back on
    // each run.
    std::mt19937 random(20240611u);
    const std::string common = "0123456789abcdefABCDEF";
    for (int round = 0; round < 20000; ++round) {
        // Lengths go from 0 to 2000, so the empty text occurs, as do texts with well over 256
        // pairs.
        const std::size_t length = random() % 2001;
        // A third of the texts hold no spaces, so that the format check
        // also passes long texts.
        const bool spaces = round % 3 != 0;
        auto buffer = std::make_unique<char[]>(length);
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned pick = random() % 100;
            char c;
            // Of 100 draws about 60 give a hex digit, 15 a separator, 10 a CR, 8 an LF and 7 an
            // arbitrary byte. CR and LF are drawn separately so that lone ones and reversed pairs
            // turn up too.
            if (pick < 60) {
                c = common[random() % common.size()];
            } else if (pick < 75) {
                c = spaces ? ' ' : ',';
            } else if (pick < 85) {
                c = '\r';
            } else if (pick < 93) {
                c = '\n';
            } else {
                c = static_cast<char>(random() & 0xFF);
                // An arbitrary byte can be a space by chance; it is replaced so that the rounds
                // without spaces really hold none.
                if (!spaces && c == ' ') c = ';';
            }
            buffer[i] = c;
        }
        // The view carries the length because the buffer has no terminating zero. The function
        // returns null when all its properties hold, otherwise a text naming the one that failed.
        const char *failure = checks::CheckTextProperties(std::string_view(buffer.get(), length));
        if (failure != nullptr) {
            QFAIL(qPrintable(QStringLiteral("round %1 (%2 characters): %3")
                                 .arg(round)
                                 .arg(length)
                                 .arg(QLatin1String(failure))));
        }
    }
}

TEST_APPLESS_MAIN(TestEepromText)
#include "tst_eepromtext.moc"
