// The engine's texts against the golden file the appliance also reads:
// request payloads, the listing header and entry lines.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "filetransfer/RDirectoryEntry.h"
#include "filetransfer/tests/golden_file.h"
#include "misc/util/escaped_map.h"

using FileTransferService2::RDirectoryEntry;

namespace {

// Builds request payloads and listing lines from fixed inputs and compares them byte for byte with
// the records of the golden file. Made-up file statuses and a prefilled name cache take the place
// of real files and accounts, so the results are the same on every machine.
struct stat statOf(mode_t mode, off_t size)
{
    struct stat st {};
    st.st_mode = mode;
    st.st_size = size;
    st.st_mtime = 1798675200;
    st.st_uid = 4242;
    st.st_gid = 4343;
    return st;
}

}  // namespace

TEST(FtGolden, RequestsAndListingLines)
{
    // Not const, because operator[] is used below: a record that is absent reads as an empty
    // string and shows up as a mismatch.
    auto g = fttest::golden();
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(mapToEscapedString({{"request", "get directory listing"},
                                  {"token", "du:00000000000000004242"},
                                  {"path", "/srv/share/"}}),
              g["request.listing"]);
    EXPECT_EQ(mapToEscapedString({{"request", "mkdir"}, {"token", "u:18446744073709551615"}, {"path", "/srv/share/new"}}),
              g["request.mkdir"]);
    EXPECT_EQ(mapToEscapedString({{"request", "rename"},
                                  {"token", "u:18446744073709551615"},
                                  {"path", "/x/y/"},
                                  {"newName", "z"}}),
              g["request.rename"]);

    // Filled for the very ids statOf() sets, so owner and group names need not come from the
    // machine's accounts.
    RDirectoryEntry::NameCache names;
    names.users[4242] = "alice";
    names.groups[4343] = "users";
    const struct stat dir = statOf(S_IFDIR | 0755, 4096);
    const struct stat file = statOf(S_IFREG | 0644, 5);
    // Size 3 is the length of the link's target, "sub", as lstat reports it for a link.
    const struct stat link = statOf(S_IFLNK | 0777, 3);
    EXPECT_EQ(RDirectoryEntry::fromStatus("/srv/share", ".", 0, &dir, false, "", names).toText(), g["listing.dot"]);
    // The name holds ';' and '=', which also serve as separators in the escaped texts, so this
    // line covers their escaping.
    EXPECT_EQ(RDirectoryEntry::fromStatus("/srv/share/a;b=c.txt", "a;b=c.txt", 0, &file, false, "", names).toText(),
              g["listing.entry"]);
    EXPECT_EQ(RDirectoryEntry::fromStatus("/srv/share/in", "in", 0, &link, true, "sub", names).toText(),
              g["listing.link"]);
    EXPECT_EQ(RDirectoryEntry::virtualTop(".").toText(), g["listing.top"]);
    // Compared with a literal, which fixes the three header lines: the word begin, the entry count
    // and the path style.
    EXPECT_EQ(g["listing.header"], "begin\n3\nunix\n");
}
