// find_library_audio and copy_audio_to_folder on real folder trees with links
// and loops, through the real dispatcher.
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "app/files/support.hpp"

namespace dataio_test {
namespace {

class LibraryTest : public DataioTest {
 protected:
  // The reply is an object from name to path. A name found more than once maps to null, and one
  // not found has no key.
  Json find(const fs::path& folder, std::vector<std::string> names) {
    return ok("find_library_audio", {{"folder", folder.string()}, {"fileNames", names}});
  }
};

TEST_F(LibraryTest, SearchFindsEachNameOnceOrMarksItAmbiguous) {
  const fs::path lib = dir_ / "lib";
  const fs::path deep = lib / "a" / "b" / "c" / "d" / "e";
  fs::create_directories(deep);
  fs::create_directories(lib / "x");
  fs::create_directories(lib / "y");
  fs::create_directories(lib / ".hidden");
  fs::create_directories(dir_ / "outside");
  write_file(deep / "deep.wav", "1");
  // Two files share a name in sibling folders. Their contents differ, but the search goes by name,
  // so neither may be chosen.
  write_file(lib / "x" / "twice.wav", "1");
  write_file(lib / "y" / "twice.wav", "2");
  write_file(lib / ".hidden" / "hidden.wav", "1");
  // A folder with an audio file's name must not count as a match.
  fs::create_directory(lib / "folder.wav");
  // Links to files are passed over, even when the target lies inside the library and is itself
  // found as deep.wav.
  fs::create_symlink(deep / "deep.wav", lib / "link.wav");
  write_file(dir_ / "outside" / "outside.wav", "1");
  fs::create_directory_symlink(dir_ / "outside", lib / "to-outside");
  fs::create_directory_symlink(lib, lib / "a" / "loop");  // a loop, if links were followed
  fs::create_directory_symlink(lib, dir_ / "lib-link");

  // The folder given through a link and with a trailing "/.": paths are
  // built from its canonical form.
  const Json found = find(dir_ / "lib-link" / ".", {"deep.wav", "twice.wav", "hidden.wav", "folder.wav", "link.wav",
                                                    "outside.wav", "absent.wav", "deep.wav"});
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from the canonical root, just as the command does.
  const std::string root = fs::canonical(lib).string();
  // deep.wav was asked for twice and appears once, and not as ambiguous: repeating a name in the
  // request is not the same as finding two files.
  EXPECT_EQ(found, (Json{{"deep.wav", root + "/a/b/c/d/e/deep.wav"},
                         {"hidden.wav", root + "/.hidden/hidden.wav"},
                         {"twice.wav", nullptr}}));
}

TEST_F(LibraryTest, SearchAnswersEmptyForNoUsableNameOrNoFolder) {
  write_file(dir_ / "b.mp3", "1");
  fs::create_directory(dir_ / "a");
  write_file(dir_ / "a" / "b.mp3", "1");
  // Names with a separator, "." and ".." cannot be a single file's name, so they are dropped
  // although a/b.mp3 exists on disk.
  EXPECT_EQ(find(dir_, {"a/b.mp3", ".", "", "..", "b.mp3/"}), Json::object());
  // A missing folder is an ordinary answer with no matches, while the wrongly typed list below is
  // an error.
  EXPECT_EQ(find(dir_ / "missing", {"b.mp3"}), Json::object());
  EXPECT_EQ(error("find_library_audio", {{"folder", dir_.string()}, {"fileNames", "b.mp3"}}),
            "invalid args `fileNames` for command `find_library_audio`: invalid type: string \"b.mp3\", expected a "
            "sequence");
}

TEST_F(LibraryTest, SearchReportsNamesThatAreNotUtf8WithReplacementCharacters) {
  // The byte 0xFF never occurs in UTF-8, yet Linux allows it in a file name. A JSON string cannot
  // carry it as it is.
  const fs::path odd = dir_ / std::string("\xff-folder");
  fs::create_directory(odd);
  write_file(odd / "take.wav", "1");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, and stands for the one bad
  // byte.
  EXPECT_EQ(find(dir_, {"take.wav"}),
            (Json{{"take.wav", fs::canonical(dir_).string() + "/\xEF\xBF\xBD-folder/take.wav"}}));
}

TEST_F(LibraryTest, ImportChoosesTheFirstFreeNumberedName) {
  const fs::path lib = dir_ / "lib";
  fs::create_directories(lib);
  write_file(lib / "song.mp3", "other");
  write_file(lib / "song (2).mp3", "other");
  write_file(lib / "notes", "other");
  write_file(dir_ / "song.mp3", "new song");
  write_file(dir_ / "notes", "new notes");
  write_file(dir_ / ".mp3", "dot file");
  // The dot file's name is taken in the library too, so it also has to be numbered.
  write_file(lib / ".mp3", "other");
  // The number goes before the extension and starts at 2; "song (2).mp3" is taken, so song.mp3
  // becomes "song (3).mp3". In ".mp3" the leading dot starts the name and not an extension, so the
  // number goes at the end.
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "song.mp3", "song (3).mp3"},
      {dir_ / "notes", "notes (2)"},
      {dir_ / ".mp3", ".mp3 (2)"},
  };
  for (const auto& [source, name] : cases) {
    EXPECT_EQ(ok("copy_audio_to_folder", {{"sourcePath", source.string()}, {"folder", lib.string()}}),
              Json((lib / name).string()));
    // The source is read again after the import, which also shows that it was copied and not
    // moved.
    EXPECT_EQ(read_file(lib / name), read_file(source));
    struct stat info {};
    ::stat((lib / name).c_str(), &info);
    // Imported files get the same owner-only mode as downloaded ones.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(read_file(lib / "song.mp3"), "other");
  // The copy passes through a temporary file in the library folder, and none may remain once the
  // name is settled.
  EXPECT_TRUE(temp_files(lib).empty());
}

TEST_F(LibraryTest, ImportOfTheLibrarysOwnFileCopiesNothing) {
  const fs::path lib = dir_ / "lib";
  fs::create_directories(lib);
  write_file(lib / "take.wav", "mine");
  fs::create_symlink(lib / "take.wav", dir_ / "alias.wav");
  EXPECT_EQ(ok("copy_audio_to_folder", {{"sourcePath", (lib / "take.wav").string()}, {"folder", lib.string()}}),
            Json((lib / "take.wav").string()));
  // The same file spelt another way, and the folder with a trailing slash.
  EXPECT_EQ(ok("copy_audio_to_folder",
               {{"sourcePath", (lib / "." / "take.wav").string()}, {"folder", (dir_ / "lib" / "").string()}}),
            Json((dir_ / "lib" / "take.wav").string()));
  // A link elsewhere whose name matches a library file that is its target.
  fs::create_directory(dir_ / "links");
  // The link has the library file's name and leads to that very file. Comparing paths would see
  // two files and import "take (2).wav", so identity has to be judged after following links.
  fs::create_symlink(lib / "take.wav", dir_ / "links" / "take.wav");
  EXPECT_EQ(ok("copy_audio_to_folder", {{"sourcePath", (dir_ / "links" / "take.wav").string()}, {"folder", lib.string()}}),
            Json((lib / "take.wav").string()));
  // A single entry after three imports means that no numbered copy was made.
  EXPECT_EQ(listing(lib), std::vector<std::string>{"take.wav"});
}

TEST_F(LibraryTest, ImportFailuresLeaveNothingBehind) {
  fs::create_directory(dir_ / "folder");
  write_file(dir_ / "blocker", "file");
  write_file(dir_ / "song.wav", "x");
  // A folder is given as the source: it exists, but it is not a file, and the text is the same as
  // for a missing one.
  const std::string folder = (dir_ / "folder").string();
  EXPECT_EQ(error("copy_audio_to_folder", {{"sourcePath", folder}, {"folder", (dir_ / "lib").string()}}),
            "исходный аудиофайл не найден: " + folder);
  EXPECT_EQ(error("copy_audio_to_folder",
                  {{"sourcePath", (dir_ / "gone.wav").string()}, {"folder", (dir_ / "lib").string()}}),
            "исходный аудиофайл не найден: " + (dir_ / "gone.wav").string());
  // The source is valid here, so the failure comes from creating the folder, and the message
  // starts with the folder's path.
  const std::string blocked = (dir_ / "blocker" / "lib").string();
  EXPECT_EQ(error("copy_audio_to_folder", {{"sourcePath", (dir_ / "song.wav").string()}, {"folder", blocked}}),
            blocked + ": Not a directory (os error 20)");
  EXPECT_EQ(error("copy_audio_to_folder", {{"sourcePath", (dir_ / "song.wav").string()}, {"folder", ""}}),
            ": No such file or directory (os error 2)");
  EXPECT_EQ(error("copy_audio_to_folder", {{"folder", (dir_ / "lib").string()}}),
            "invalid args `sourcePath` for command `copy_audio_to_folder`: command copy_audio_to_folder missing "
            "required key sourcePath");
  // The library folder must not appear even though the failed imports named it, so the source is
  // checked before the folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "lib"));
}

TEST_F(LibraryTest, ImportCreatesMissingFolders) {
  write_file(dir_ / "song.wav", "abc");
  // Three levels are missing, so creating just the last one would not be enough.
  const fs::path lib = dir_ / "new" / "nested" / "lib";
  EXPECT_EQ(ok("copy_audio_to_folder", {{"sourcePath", (dir_ / "song.wav").string()}, {"folder", lib.string()}}),
            Json((lib / "song.wav").string()));
  EXPECT_EQ(read_file(lib / "song.wav"), "abc");
}

// Imports of different files with one name run at once: each must end up
// under its own name with its own bytes; none may replace another.
TEST_F(LibraryTest, ConcurrentImportsOfOneNameNeverOverwriteEachOther) {
  const fs::path lib = dir_ / "lib";
  fs::create_directories(lib);
  write_file(lib / "take.wav", "already there");
  // Twelve imports compete for the same next free number; choosing a name and claiming it must be
  // one step, or two of them would settle on the same one.
  constexpr int kImports = 12;
  std::vector<fs::path> sources;
  for (int i = 0; i < kImports; ++i) {
    fs::create_directories(dir_ / ("src" + std::to_string(i)));
    sources.push_back(dir_ / ("src" + std::to_string(i)) / "take.wav");
    // The seed differs per source, so a file that was overwritten or mixed up fails the byte
    // comparison.
    write_file(sources.back(), pattern_bytes(4096, static_cast<unsigned>(i)));
  }
  std::vector<std::future<app::Reply>> replies;
  for (const auto& source : sources) {
    // The calls are started without waiting, and the replies are collected in a second loop;
    // calling get() here would run them one after another.
    replies.push_back(app::dispatch(app_, table_, "copy_audio_to_folder",
                                    Json{{"sourcePath", source.string()}, {"folder", lib.string()}}));
  }
  std::set<std::string> paths;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kImports); ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const std::string path = reply->get<std::string>();
    // Which import gets which number is left open, so the paths are gathered in a set, where two
    // equal ones would collapse and lower the count.
    paths.insert(path);
    EXPECT_EQ(read_file(path), read_file(sources[i])) << path;
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kImports));
  // Twelve imports and the file that was there first make thirteen; a leftover temporary file
  // would raise the number.
  EXPECT_EQ(listing(lib).size(), static_cast<std::size_t>(kImports + 1));
  EXPECT_EQ(read_file(lib / "take.wav"), "already there");
}

}  // namespace
}  // namespace dataio_test
