// The reply table (status and log of every short reply) and the reply to a file error.
#include "server/http/ShortReplies.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace sorvane {
namespace {

// Checks the two lookups behind the short replies: ShortReplyOf, which turns a reply kind into its
// table row, and ReplyForFileError, which turns an errno value and the step that failed into a
// reply kind. Each lookup has a parameterized suite whose rows hold the input and the wanted
// result, and every row runs as a test of its own. A plain test then looks at the reply table as a
// whole, because single rows can't show a duplicate kind or the answer to an unknown number.
struct ReplyCase {
    const char* name;
    ReplyKind reply;
    int status;
    bool accessLog;   // an answer for the access log, else a failure for the error log
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTable, StatusAndLog) {
    const ShortReply& row = ShortReplyOf(GetParam().reply);
    // An unknown kind gets the InternalError row, so a kind that lost its row would come back as
    // another kind here. The status alone can't identify a row: AboveRoot and BadRequest are both
    // 400, Forbidden and BadAuthorization both 403.
    EXPECT_EQ(row.reply, GetParam().reply);
    EXPECT_EQ(row.status, GetParam().status);
    EXPECT_EQ(row.log == ReplyLog::Access, GetParam().accessLog);
    EXPECT_NE(row.statusText, 0u);
}

// The replies 302, 304 and 204 belong in the access log; the 4xx and 5xx rows count as failures.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyTable,
    ::testing::Values(ReplyCase{"NotImplemented", ReplyKind::NotImplemented, 501, false},
                      ReplyCase{"Redirect", ReplyKind::Redirect, 302, true},
                      ReplyCase{"InternalError", ReplyKind::InternalError, 500, false},
                      ReplyCase{"AboveRoot", ReplyKind::AboveRoot, 400, false},
                      ReplyCase{"NotFound", ReplyKind::NotFound, 404, false},
                      ReplyCase{"Unauthorized", ReplyKind::Unauthorized, 401, false},
                      ReplyCase{"Forbidden", ReplyKind::Forbidden, 403, false},
                      ReplyCase{"BadRequest", ReplyKind::BadRequest, 400, false},
                      ReplyCase{"NotModified", ReplyKind::NotModified, 304, true},
                      ReplyCase{"BadAuthorization", ReplyKind::BadAuthorization, 403, false},
                      ReplyCase{"NoContent", ReplyKind::NoContent, 204, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyTable, OneRowPerKindAndAnUnknownNumberIsA500) {
    std::set<int> kinds;
    for (const ShortReply& row : ShortReplyRows()) {
        // The second member of insert's result is false for a kind already in the set. EXPECT
        // rather than ASSERT lets the loop go on and report further duplicates.
        EXPECT_TRUE(kinds.insert(static_cast<int>(row.reply)).second)
            << "two rows for kind " << static_cast<int>(row.reply);
    }
    // A new reply kind must raise this number and should get its own row in the suite above.
    EXPECT_EQ(kinds.size(), 11u);
    EXPECT_EQ(ShortReplyOf(static_cast<ReplyKind>(999)).reply, ReplyKind::InternalError);
    EXPECT_EQ(ShortReplyOf(static_cast<ReplyKind>(0)).status, 500);
}

struct FileErrorCase {
    const char* name;
    int error;
    FileStep step;
    ReplyKind reply;
};

class FileErrorReply : public ::testing::TestWithParam<FileErrorCase> {};

TEST_P(FileErrorReply, Maps) {
    EXPECT_EQ(ReplyForFileError(GetParam().error, GetParam().step), GetParam().reply);
}

// ENOENT, ENOTDIR and ENAMETOOLONG give NotFound at either step. For EACCES the step decides:
// Forbidden when examining the file, InternalError when opening it.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileErrorReply,
    ::testing::Values(
        FileErrorCase{"MissingExamined", ENOENT, FileStep::Examine, ReplyKind::NotFound},
        FileErrorCase{"MissingOpened", ENOENT, FileStep::Open, ReplyKind::NotFound},
        FileErrorCase{"FileOnTheWayExamined", ENOTDIR, FileStep::Examine, ReplyKind::NotFound},
        FileErrorCase{"FileOnTheWayOpened", ENOTDIR, FileStep::Open, ReplyKind::NotFound},
        FileErrorCase{"NameTooLongExamined", ENAMETOOLONG, FileStep::Examine, ReplyKind::NotFound},
        FileErrorCase{"NameTooLongOpened", ENAMETOOLONG, FileStep::Open, ReplyKind::NotFound},
        FileErrorCase{"NoAccessExamined", EACCES, FileStep::Examine, ReplyKind::Forbidden},
        FileErrorCase{"NoAccessOpened", EACCES, FileStep::Open, ReplyKind::InternalError},
        FileErrorCase{"LinkLoopExamined", ELOOP, FileStep::Examine, ReplyKind::Forbidden},
        FileErrorCase{"TooManyFilesOpened", EMFILE, FileStep::Open, ReplyKind::InternalError},
        FileErrorCase{"DiskErrorExamined", EIO, FileStep::Examine, ReplyKind::Forbidden}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
