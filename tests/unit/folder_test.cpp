// Folders the program makes for itself: 0700 when made, left alone when found,
// and a shared place's folder taken only when it is the user's alone.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder.hpp"
#include "support/temp_dir.hpp"
#include "support/umask.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FolderRefusal;
using velmora::testing::TempDir;

// Uses lstat, so a symbolic link reports its own mode instead of its target's, and a missing path
// gives 0. The mask keeps the permission and setuid, setgid and sticky bits and drops the file
// type: a directory's 040755 becomes 0755.
unsigned mode_of(const fs::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777u;
}

TEST(PrivateFolders, MakesEachMissingFolder0700AndLeavesWhatExists)
{
    // Held until the test ends, so every folder made below is made while it is in place.
    velmora::testing::DesktopUmask desktop_umask;
    TempDir dir;
    fs::create_directory(dir.path() / "existing");
    fs::permissions(dir.path() / "existing", fs::perms(0755));
    fs::create_directory(dir.path() / "target");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");

    // Only "existing" is there beforehand, so a, a/b and a/b/c are all made by this one call.
    ASSERT_TRUE(platform::create_private_folders(dir.path() / "existing" / "a" / "b" / "c"));
    EXPECT_EQ(mode_of(dir.path() / "existing"), 0755u) << "a folder that was there keeps its mode";
    for (auto const* made : { "existing/a", "existing/a/b", "existing/a/b/c" })
        EXPECT_EQ(mode_of(dir.path() / made), 0700u) << made;

    // Again, with a trailing separator: all there, nothing changes.
    ASSERT_TRUE(platform::create_private_folders(dir.path() / "existing" / "a" / "b" / "c" / ""));
    // A link to a folder counts as the folder, as in a home whose .local is elsewhere.
    ASSERT_TRUE(platform::create_private_folders(dir.path() / "link" / "d"));
    // The new folder appears under the link's target, which shows the link was followed rather
    // than refused.
    EXPECT_EQ(mode_of(dir.path() / "target" / "d"), 0700u);
}

TEST(PrivateFolders, SomethingElseAtANameIsAnError)
{
    TempDir dir;
    // The temporary stream writes and closes at the end of the statement, so the file exists
    // before the call.
    std::ofstream(dir.path() / "file") << "in the way";
    auto at_the_name = platform::create_private_folders(dir.path() / "file");
    ASSERT_FALSE(at_the_name);
    EXPECT_EQ(at_the_name.error(), std::errc::not_a_directory);
    auto below_it = platform::create_private_folders(dir.path() / "file" / "below");
    ASSERT_FALSE(below_it);
    EXPECT_EQ(below_it.error(), std::errc::not_a_directory);
    // For an empty path only the failure is checked, not which error it carries.
    EXPECT_FALSE(platform::create_private_folders(""));
}

TEST(PrivateFolders, ClaimsOnlyAFolderThatIsTheUsersAlone)
{
    velmora::testing::DesktopUmask desktop_umask;
    // plant sets up whatever should be at the folder's name, and a null refused means the claim
    // must succeed. mode_after is read with lstat, so the link cases expect the link's own 0777.
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
        std::optional<FolderRefusal::Reason> refused;
        unsigned mode_after;
        bool needs_root = false;
    };
    // The mode is set after the folder is made, so the umask cannot change it.
    auto folder_with_mode = [](unsigned mode) {
        return [mode](const fs::path& folder, const fs::path&) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms(mode));
        };
    };
    // 0755 passes because only the group and other write bits decide. 0757 and 0770 each set one
    // of those bits, and 01777 is refused despite its sticky bit.
    const Case cases[] = {
        { "missing: made 0700", [](const fs::path&, const fs::path&) {}, std::nullopt, 0700 },
        { "ours, 0700", folder_with_mode(0700), std::nullopt, 0700 },
        { "ours, 0755: nobody else can write", folder_with_mode(0755), std::nullopt, 0755 },
        { "ours, 0777", folder_with_mode(0777), FolderRefusal::Reason::WritableByOthers, 0777 },
        { "ours, 0757", folder_with_mode(0757), FolderRefusal::Reason::WritableByOthers, 0757 },
        { "ours, 0770", folder_with_mode(0770), FolderRefusal::Reason::WritableByOthers, 0770 },
        { "ours, 01777 like /tmp", folder_with_mode(01777), FolderRefusal::Reason::WritableByOthers, 01777 },
        { "a link to a folder of ours",
            [](const fs::path& folder, const fs::path& elsewhere) {
                fs::create_directory(elsewhere);
                fs::permissions(elsewhere, fs::perms(0700));
                // Even a link to a private folder of ours is refused: the claim does not accept
                // the link as the folder.
                fs::create_directory_symlink(elsewhere, folder);
            },
            FolderRefusal::Reason::SymbolicLink, 0777 },
        { "a link to nothing",
            [](const fs::path& folder, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, folder); },
            FolderRefusal::Reason::SymbolicLink, 0777 },
        { "a file", [](const fs::path& folder, const fs::path&) { std::ofstream(folder) << "x"; }, FolderRefusal::Reason::NotAFolder, 0644 },
        { "another user's, 0700",
            [](const fs::path& folder, const fs::path&) {
                fs::create_directory(folder);
                fs::permissions(folder, fs::perms(0700));
                // Giving the folder to uid 65534 needs privilege. EXPECT_EQ records a failure but
                // lets the case go on.
                EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
            },
            FolderRefusal::Reason::OtherOwner, 0700, true },
    };
    // The skip is only remembered here, so every other case still runs before GTEST_SKIP at the
    // end.
    bool skipped = false;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        // Each case gets a fresh directory, so no case sees what another left behind.
        TempDir dir;
        auto folder = dir.path() / "velmora";
        auto elsewhere = dir.path() / "elsewhere";
        c.plant(folder, elsewhere);
        auto claimed = platform::claim_private_folder(folder);
        if (!c.refused) {
            // gtest evaluates the streamed message only when the expectation fails, so error() is
            // read only from a refusal.
            EXPECT_TRUE(claimed) << static_cast<int>(claimed.error().reason);
        } else {
            // ASSERT stops the test on an unexpected success, so error() below is never read from
            // a success.
            ASSERT_FALSE(claimed);
            EXPECT_EQ(claimed.error().reason, *c.refused);
        }
        // In the missing case, 0700 is the mode the claim itself gave the folder it made.
        EXPECT_EQ(mode_of(folder), c.mode_after) << "what was there is left as it is";
        if (c.refused == FolderRefusal::Reason::OtherOwner) {
            EXPECT_EQ(claimed.error().owner, 65534u);
        }
        // The reported mode keeps special bits, so the 01777 case must report 01777.
        if (c.refused == FolderRefusal::Reason::WritableByOthers) {
            EXPECT_EQ(claimed.error().mode, c.mode_after);
        }
    }
    // mkdir never follows the link: its target is still not there.
    TempDir dir;
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "velmora");
    EXPECT_FALSE(platform::claim_private_folder(dir.path() / "velmora"));
    // A dangling link at the name must fail the claim without creating the link's target.
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
    // Called last, so failures recorded earlier still count while the test is marked skipped.
    if (skipped)
        GTEST_SKIP() << "the other user's folder needs root, to give it away";
}

TEST(PrivateFolders, AClaimMakesMissingParentsAndSaysWhyNothingCouldBeMade)
{
    velmora::testing::DesktopUmask desktop_umask;
    TempDir dir;
    // The missing parent "a" is made as well, and with the same 0700 mode.
    ASSERT_TRUE(platform::claim_private_folder(dir.path() / "a" / "velmora"));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "velmora"), 0700u);

    std::ofstream(dir.path() / "file") << "in the way";
    auto claimed = platform::claim_private_folder(dir.path() / "file" / "velmora");
    ASSERT_FALSE(claimed);
    // When a parent is a file, the refusal reason is Missing and the underlying error is
    // not_a_directory.
    EXPECT_EQ(claimed.error().reason, FolderRefusal::Reason::Missing);
    EXPECT_EQ(claimed.error().error, std::errc::not_a_directory);
}

}
