// What the agent's files are written through: never a link that another file's name leads to.
#include "platform/FileStream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "TestUtil.h"

using namespace kva;

namespace {

// Each case sets the name up as nothing, a plain file or a symbolic link, then calls one of the
// three creators. It checks whether the call succeeded and what the link's target holds
// afterwards.
TEST(FileStreamTest, NoFileIsWrittenThroughASymbolicLink) {
  namespace fs = std::filesystem;
  enum class TPlace { Nothing, File, LinkToFile, DanglingLink };
  enum class TCall { Create, CreateFollowing, CreateNew };
  struct TCase {
    const char* Name;
    TCall Call;
    TPlace Place;
    // Whether the call should succeed; the try and catch below check that only the expected path
    // is taken.
    bool Created;
  };
  const TCase Cases[] = {
      {"a new file", TCall::Create, TPlace::Nothing, true},
      {"a file emptied", TCall::Create, TPlace::File, true},
      {"a link to a file", TCall::Create, TPlace::LinkToFile, false},
      {"a link to nothing", TCall::Create, TPlace::DanglingLink, false},
      {"a name the user gave, a link", TCall::CreateFollowing, TPlace::LinkToFile, true},
      {"a new temporary", TCall::CreateNew, TPlace::Nothing, true},
      {"a temporary in a file's place", TCall::CreateNew, TPlace::File, false},
      {"a temporary in a link's place", TCall::CreateNew, TPlace::LinkToFile, false},
      {"a temporary in a dangling link's place", TCall::CreateNew, TPlace::DanglingLink, false},
  };
  for (const TCase& Case : Cases) {
    // A fresh directory for each case keeps one case's file or link from affecting the next.
    test::TTempDir Dir;
    const std::string Name = Dir.File("f"), Elsewhere = Dir.File("elsewhere");
    if (Case.Place == TPlace::File) test::WriteFileBytes(Name, "old");
    if (Case.Place == TPlace::LinkToFile) test::WriteFileBytes(Elsewhere, "precious");
    // The link named f points to elsewhere; for a dangling link, elsewhere is not created.
    if (Case.Place == TPlace::LinkToFile || Case.Place == TPlace::DanglingLink) fs::create_symlink(Elsewhere, Name);
    try {
      TFileStream File = Case.Call == TCall::CreateNew ? TFileStream::CreateNew(Name)
                         : Case.Call == TCall::Create
                             ? TFileStream::Create(Name)
                             : TFileStream::Create(Name, 0600, TFileStream::TLinks::Followed);
      File.Write("new");
      File.Close();
      EXPECT_TRUE(Case.Created) << Case.Name;
      EXPECT_EQ(test::ReadFileBytes(Name), "new") << Case.Name;
      struct stat Status {};
      ASSERT_EQ(::stat(Name.c_str(), &Status), 0);
      if (Case.Place == TPlace::Nothing) {
        // Only a file made from nothing is checked for its mode, and any group or other permission
        // bit (mask 0077) fails it.
        EXPECT_EQ(Status.st_mode & 0077, 0u) << Case.Name << ": the owner's alone";
      }
    } catch (const std::system_error& E) {
      EXPECT_FALSE(Case.Created) << Case.Name << ": " << E.what();
      // A refusal must be a system_error whose text names the file in quotes.
      EXPECT_NE(std::string(E.what()).find("Cannot create file \"" + Name + "\""), std::string::npos) << E.what();
    }
    if (Case.Place == TPlace::LinkToFile) {
      // The target is overwritten only when links are followed; otherwise it must keep its old
      // contents.
      EXPECT_EQ(test::ReadFileBytes(Elsewhere), Case.Created ? "new" : "precious") << Case.Name;
    }
    if (Case.Place == TPlace::DanglingLink) {
      // A refused creation through a dangling link must not create its target either.
      EXPECT_FALSE(fs::exists(Elsewhere)) << Case.Name;
    }
  }
}

}  // namespace
