// The size, percentage and speed texts of the transfer.
#include <QLocale>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Printers.h"
#include "update/TransferTexts.h"

using namespace korvalen;

namespace {

// Pins the exact wording, rounding and unit limits of the transfer's texts. These depend on the
// default QLocale, which is shared by the whole process, so the fixture sets the C locale before
// each test and the system's afterwards. The locale tests build on the same fixture and set their
// own locale in the body, after SetUp has run.
class TransferTexts : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale::c()); }
    void TearDown() override { QLocale::setDefault(QLocale::system()); }
};

TEST_F(TransferTexts, TotalChangesUnitAboveOneBillionBytes) {
    EXPECT_EQ(totalSizeText(0), QStringLiteral("of 0.0 MB"));
    EXPECT_EQ(totalSizeText(45600000), QStringLiteral("of 45.6 MB"));
    // The limit itself still counts as MB; one byte more switches to GB, where rounding gives 1.0.
    EXPECT_EQ(totalSizeText(1000000000), QStringLiteral("of 1000.0 MB"));
    EXPECT_EQ(totalSizeText(1000000001), QStringLiteral("of 1.0 GB"));
}

TEST_F(TransferTexts, AmountUnitIsChosenByTheAmountAlone) {
    // The done part stays in MB beside a total in GB. The percentage is printed as passed in, not
    // worked out from the two sizes.
    EXPECT_EQ(sizeText(850000000, totalSizeText(1200000000), 70), QStringLiteral("850.0 MB of 1.2 GB (70%)"));
    EXPECT_EQ(sizeText(1000000001, totalSizeText(1000000001), 100),
              QStringLiteral("1.0 GB of 1.0 GB (100%)"));
    EXPECT_EQ(amountText(0) + QStringLiteral(" ") + totalSizeText(45600000),
              QStringLiteral("0.0 MB of 45.6 MB"));
}

TEST_F(TransferTexts, PercentIsIntegerDivisionOfTheShiftedCounts) {
    struct Case {
        qint64 done, total, percent;
    };
    // The rows fit (done + 1) * 100 / (total + 1): 500 of 999 gives 50100 / 1000 = 50. The added
    // one keeps a total of 0 from dividing by zero, and nothing caps the result at 100, so 10 of 0
    // gives 1100.
    for (const Case& c : {Case{0, 999, 0}, Case{999, 999, 100}, Case{500, 999, 50}, Case{10, 0, 1100},
                          Case{2000, 999, 200}, Case{0, 0, 100}}) {
        EXPECT_EQ(percentDone(c.done, c.total), c.percent) << c.done << " of " << c.total;
    }
}

TEST_F(TransferTexts, SpeedTexts) {
    struct Case {
        double speed;
        const char* text;
    };
    // The unit is chosen before rounding, so 999.6 is still below the KB limit and shows as "1000
    // B/s", and 999999 likewise as "1000 KB/s". Only MB/s carries a decimal.
    for (const Case& c : {Case{0, "0 B/s"}, Case{999.4, "999 B/s"}, Case{999.6, "1000 B/s"},
                          Case{1000, "1 KB/s"}, Case{999499, "999 KB/s"}, Case{999999, "1000 KB/s"},
                          Case{1000000, "1.0 MB/s"}, Case{12345678, "12.3 MB/s"}}) {
        EXPECT_EQ(speedText(c.speed), QString::fromLatin1(c.text)) << c.speed;
    }
}

// Under every locale the digits stay ASCII, like the percentage beside them; only the decimal
// separator is the user's, and no group separator is ever written.
struct LocaleCase {
    const char* name;
    const char16_t* separator;
};
void PrintTo(const LocaleCase& row, std::ostream* out) {
    *out << row.name;
}
class LocaleTexts : public TransferTexts, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(LocaleTexts, AsciiDigitsWithTheUsersSeparator) {
    // Replaces the C locale from SetUp; TearDown undoes it even when an expectation fails.
    QLocale::setDefault(QLocale(QString::fromLatin1(GetParam().name)));
    const QString sep = QString::fromUtf16(GetParam().separator);
    EXPECT_EQ(totalSizeText(45600000), QStringLiteral("of 45") + sep + QStringLiteral("6 MB"));
    // A four-digit amount is where a group separator would show, and GB is kept however large the
    // total.
    EXPECT_EQ(totalSizeText(1234000000000), QStringLiteral("of 1234") + sep + QStringLiteral("0 GB"));
    EXPECT_EQ(sizeText(850000000, totalSizeText(1200000000), 70),
              QStringLiteral("850") + sep + QStringLiteral("0 MB of 1") + sep + QStringLiteral("2 GB (70%)"));
    // Bytes and KB are whole numbers, so these texts are the same under each locale of the table.
    EXPECT_EQ(speedText(999.6), QStringLiteral("1000 B/s"));
    EXPECT_EQ(speedText(12345), QStringLiteral("12 KB/s"));
    EXPECT_EQ(speedText(1500000), QStringLiteral("1") + sep + QStringLiteral("5 MB/s"));
}

// The Arabic and Persian rows matter most: their separator is U+066B, and the digits must still
// come out as ASCII.
INSTANTIATE_TEST_SUITE_P(Locales, LocaleTexts,
                         ::testing::Values(LocaleCase{"C", u"."}, LocaleCase{"en_US", u"."},
                                           LocaleCase{"de_DE", u","}, LocaleCase{"fr_FR", u","},
                                           LocaleCase{"ar_EG", u"\u066B"}, LocaleCase{"ar_SA", u"\u066B"},
                                           LocaleCase{"fa_IR", u"\u066B"}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
