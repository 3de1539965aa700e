// The display fields of a transfer operation: the nine fields in order, and
// labels translated as of construction.
#include <gtest/gtest.h>

#include "filetransfer/FileTransferOperationFormatter.h"
#include "localisation/CTranslator.h"
#include "localisation/tests/rdf_fixture.h"
#include "misc/util/tests/temp_dir.h"

// Pins the formatter's built-in fields and shows that labels are looked up in the thread's
// translator during construction and kept as text afterwards. A French catalogue is put in place
// just while the first formatter is made; a Spanish one loaded later must not reach it. A second
// formatter then takes an extra field with a repeated id and key.
TEST(FileTransferOperationFormatter, NineFieldsInOrderWithLabelsTranslatedAtConstruction)
{
    zvtest::TempDir dir{"zvftfmt"};
    CTranslator translator;
    const std::string french = dir.path() + "/fr.rdf";
    const std::string spanish = dir.path() + "/es.rdf";
    // Just two terms are translated, the long and the short label of the rate field; the other
    // labels are expected to stay in English.
    rdf::write(french, rdf::standard({{"Transfer Rate", {{"Debit"}}}, {"Rate", {{"Deb."}}}}));
    rdf::write(spanish, rdf::standard({{"Transfer Rate", {{"Tasa"}}}}));
    ASSERT_TRUE(translator.LoadRDF(french, "fr-fr", true, false));
    // Restored right after construction, before an assertion can leave the test, since the
    // configuration outlives the local translator.
    CTranslator* saved = TranslatorConfiguration::forThisThread().translator;
    TranslatorConfiguration::forThisThread().translator = &translator;
    const FileTransferOperationFormatter made;
    TranslatorConfiguration::forThisThread().translator = saved;

    const std::vector<std::tuple<std::string, std::string, std::string>> expected{
        {"_operation", "Operation", "Operation"},     {"_progress", "Progress", "Progress"},
        {"_currentFile", "Current File", "Current File"}, {"_transferRate", "Deb.", "Debit"},
        {"_totalSize", "Total Size", "Total Size"},   {"_elapsedTime", "Elapsed", "Elapsed Time"},
        {"_remainingTime", "Remaining", "Remaining Time"}, {"_source", "Source", "Source Path"},
        {"_destination", "Destination", "Destination Path"}};
    ASSERT_EQ(made.fields().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& f = made.fields()[i];
        EXPECT_EQ(f.id, static_cast<int32_t>(i));
        EXPECT_EQ(f.key, std::get<0>(expected[i]));
        EXPECT_EQ(f.shortLabel, std::get<1>(expected[i]));
        EXPECT_EQ(f.label, std::get<2>(expected[i]));
        EXPECT_EQ(made.order()[i], i);
    }
    // Another language later leaves a made formatter as it was.
    ASSERT_TRUE(translator.LoadRDF(spanish, "es-es", true, false));
    // Proves that the language did change; otherwise the next check would hold even if the load
    // had no effect.
    EXPECT_EQ(TR(&translator, "Transfer Rate"), "Tasa");
    EXPECT_EQ(made.fields()[3].label, "Debit");

    FileTransferOperationFormatter more;
    // The new field lands at position 9, and order() names that position, not the id 3 passed
    // here.
    more.addField(3, "_progress", "again", "a");
    EXPECT_EQ(more.fields().size(), 10u) << "ids and keys may repeat";
    EXPECT_EQ(more.order().back(), 9u);
}
