// The in-memory store: its tree of folders and files, pages and errors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "StoreFixture.h"

namespace {

// Drives the in-memory store through its path calls, file handles and page mappings. Paths lead to
// entries in one tree, open handles refer to files, and mappings refer to pages; each can outlive
// the one before it, which is what the rename and unlink checks rely on. Times come from the
// fixture's clock, so folder times can be compared exactly. The helpers report failures without
// ending the test.
class MemStoreTest : public tmtest::StoreTest {
 protected:
  tmfile* open(const char* path, int flags) {
    tmfile* f = nullptr;
    EXPECT_EQ(tmstore_openfile(store(), &f, path, flags), 0) << path;
    return f;
  }
  int64_t mtime(const char* path) {
    tmfstat st{};
    EXPECT_EQ(tmstore_status(store(), &st, path), 0) << path;
    return st.mtime;
  }
  std::vector<std::string> list(const char* path) {
    tmdir* d;
    EXPECT_EQ(tmstore_opendir(store(), &d, path), 0);
    std::vector<std::string> names;
    char name[256];
    while (tmdir_read(d, name) == 0) names.push_back(name);
    EXPECT_EQ(name[0], 0);
    tmdir_close(d);
    return names;
  }
};

TEST_F(MemStoreTest, PathErrors) {
  tmfstat st;
  EXPECT_EQ(tmstore_status(store(), &st, "/public"), -1);
  EXPECT_EQ(err(), TMERR_NOENT);
  // The order matters: the second "/public" shows that making an existing folder succeeds. The
  // limit counts the slash, so 254 letters give a path of 255 characters and pass, while 255
  // letters give 256 and fail.
  struct {
    std::string path;
    int rc, code;
  } cases[] = {{"/public", 0, 0},
               {"/public", 0, 0},
               {"public", -1, TMERR_INVAL},
               {"", -1, TMERR_INVAL},
               {"/" + std::string(300, 'a'), -1, TMERR_NAMETOOLONG},
               {"/" + std::string(254, 'a'), 0, 0},
               {"/" + std::string(255, 'a'), -1, TMERR_NAMETOOLONG}};
  for (const auto& c : cases) {
    EXPECT_EQ(tmstore_mkdir(store(), c.path.c_str(), 01777), c.rc) << c.path.size();
    // The code is compared only after a failure, since a call that succeeds need not reset the
    // last error.
    if (c.rc) {
      EXPECT_EQ(err(), c.code) << c.path.size();
    }
  }
  tmfile_close(open("/file", 15));
  // Only a folder may be made twice; a file already at that path is a conflict. The calls after it
  // show that an entry of the wrong kind gives INVAL and a missing one NOENT.
  EXPECT_EQ(tmstore_mkdir(store(), "/file", 0), -1);
  EXPECT_EQ(err(), TMERR_EXIST);
  tmfile* f;
  EXPECT_EQ(tmstore_openfile(store(), &f, "/public", TMSTORE_READ), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  tmdir* d;
  EXPECT_EQ(tmstore_opendir(store(), &d, "/file"), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  EXPECT_EQ(tmstore_unlink(store(), "/public"), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  EXPECT_EQ(tmstore_rmdir(store(), "/file"), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  EXPECT_EQ(tmstore_unlink(store(), "/none"), -1);
  EXPECT_EQ(err(), TMERR_NOENT);
}

TEST_F(MemStoreTest, OpenCreatesAndTruncates) {
  tmfile* f;
  // Read access alone does not create a file.
  EXPECT_EQ(tmstore_openfile(store(), &f, "/a", TMSTORE_READ), -1);
  EXPECT_EQ(err(), TMERR_NOENT);
  f = open("/a", 15);
  tmfstat st;
  ASSERT_EQ(tmfile_status(f, &st), 0);
  EXPECT_EQ(st.kind, TMSTORE_REGULAR);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.mtime, 1797064866);
  ASSERT_EQ(tmfile_resize(f, 8192), 0);
  // The second handle truncates while the first is open, and the size read through the first falls
  // from 8192 to 0, so both handles share one file.
  tmfile* g = open("/a", TMSTORE_READ | TMSTORE_TRUNCATE);
  tmfile_status(f, &st);
  EXPECT_EQ(st.size, 0u);
  tmfile_close(g);
  tmfile_close(f);
}

TEST_F(MemStoreTest, MappingGivesSharedPages) {
  tmfile* f = open("/f", 15);
  void* a;
  // The offset must be a multiple of the page size, 4096.
  EXPECT_EQ(tmfile_map(f, &a, 100, 1), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  ASSERT_EQ(tmfile_map(f, &a, 0, 0), 4096) << "an empty file still maps one page at 0";
  EXPECT_EQ(static_cast<uint8_t*>(a)[4095], 0);
  // The page mapped while the file was empty becomes its first page, so the later mapping returns
  // the same address.
  ASSERT_EQ(tmfile_resize(f, 4096), 0);
  void* b;
  // Offset 4096 is aligned but lies just past the end of a one-page file.
  EXPECT_EQ(tmfile_map(f, &b, 4096, 1), -1);
  ASSERT_EQ(tmfile_map(f, &b, 0, 4096), 4096);
  EXPECT_EQ(a, b);
  static_cast<char*>(a)[10] = 'x';
  EXPECT_EQ(static_cast<char*>(b)[10], 'x');
  EXPECT_EQ(tmfile_resize(f, 4095), -1);
  EXPECT_EQ(err(), TMERR_INVAL);
  // The lock was left free by the refused resize.
  tmfstat st;
  EXPECT_EQ(tmfile_status(f, &st), 0);
  EXPECT_EQ(tmstore_unmap(store(), a, 100), -1);
  // The page was mapped twice, so it is unmapped twice, though both pointers are equal. The
  // refused call with length 100 did not use up either of them.
  EXPECT_EQ(tmstore_unmap(store(), a, 4096), 0);
  EXPECT_EQ(tmstore_unmap(store(), b, 4096), 0);
  EXPECT_EQ(tmstore_unmap(store(), &st, 4096), 0) << "an address of no page is ignored";
  tmfile_close(f);
}

TEST_F(MemStoreTest, PagesOutliveUnlinkAndRename) {
  ASSERT_EQ(tmstore_mkdir(store(), "/public", 0), 0);
  tmfile* old = open("/public/x", 15);
  ASSERT_EQ(tmfile_resize(old, 4096), 0);
  void* oldPage;
  ASSERT_EQ(tmfile_map(old, &oldPage, 0, 4096), 4096);
  static_cast<char*>(oldPage)[0] = 'o';
  // The handle is closed first, so from here the mapping alone keeps the page alive.
  tmfile_close(old);

  tmfile_close(open("/private/x", 15));
  // The clock counts microseconds: 5,000,000 moves the folder time from 1797064866 to 1797064871.
  clock_.advance(5'000'000);
  ASSERT_EQ(tmstore_rename(store(), "/private/x", "/public/x"), 0);
  EXPECT_EQ(mtime("/public"), 1797064871) << "replacing an entry renews its folder";
  EXPECT_EQ(static_cast<char*>(oldPage)[0], 'o') << "the replaced file's page is still mapped";
  tmfile* now = open("/public/x", TMSTORE_READ);
  tmfstat st;
  tmfile_status(now, &st);
  EXPECT_EQ(st.size, 0u);
  tmfile_close(now);
  tmstore_unmap(store(), oldPage, 4096);

  clock_.advance(5'000'000);
  ASSERT_EQ(tmstore_rename(store(), "/public/x", "/public/y"), 0);
  // The clock is at 1797064876 by now, so the older value proves that the folder was not touched.
  EXPECT_EQ(mtime("/public"), 1797064871) << "a plain rename leaves its folder's time";
  // Renaming an entry to itself succeeds and must not lose the file; the open further down depends
  // on it.
  EXPECT_EQ(tmstore_rename(store(), "/public/y", "/public/y"), 0);
  EXPECT_EQ(tmstore_rename(store(), "/none", "/public/z"), -1);
  EXPECT_EQ(tmstore_rename(store(), "/public/y", "bad"), -1);

  tmfile* w = open("/public/y", TMSTORE_READ | TMSTORE_WRITE);
  ASSERT_EQ(tmfile_resize(w, 4096), 0);
  void* page;
  ASSERT_EQ(tmfile_map(w, &page, 0, 4096), 4096);
  ASSERT_EQ(tmstore_unlink(store(), "/public/y"), 0);
  EXPECT_EQ(mtime("/public"), 1797064876);
  static_cast<char*>(page)[4095] = 'k';  // the writer keeps its pages
  EXPECT_EQ(static_cast<char*>(page)[4095], 'k');
  tmstore_unmap(store(), page, 4096);
  tmfile_close(w);
}

TEST_F(MemStoreTest, FoldersListTheirEntriesInOrder) {
  ASSERT_EQ(tmstore_mkdir(store(), "/public", 0), 0);
  tmfile_close(open("/public/a", 15));
  tmfile_close(open("/public/b", 15));
  // "/publicity" begins with "/public" but is not below it, so a listing that compared prefixes
  // without the slash would wrongly include it.
  tmfile_close(open("/publicity", 15));
  EXPECT_EQ(list("/public"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(tmstore_rmdir(store(), "/public"), 0);
  tmfstat st;
  EXPECT_EQ(tmstore_status(store(), &st, "/public/a"), 0) << "entries below a removed folder stay";
  // Making the folder again brings its old entries back into view, since they are found by path.
  EXPECT_EQ(tmstore_mkdir(store(), "/public", 0), 0);
  EXPECT_EQ(list("/public"), (std::vector<std::string>{"a", "b"}));
  testing::internal::CaptureStderr();
  // The four entries are /public, its files a and b, and /publicity.
  EXPECT_EQ(tmstore_mem_list(store_.get()), 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("tmstat:        0   1 /public/a\n"),
            std::string::npos);
}

TEST_F(MemStoreTest, ThreadsShareTheTree) {
  ASSERT_EQ(tmstore_mkdir(store(), "/d", 0), 0);
  std::vector<std::thread> threads;
  // Each thread uses its own file names, so the threads contend only for the tree itself. The
  // number t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "/d/" + std::to_string(t) + "_" + std::to_string(i);
        tmfile* f;
        if (tmstore_openfile(store(), &f, path.c_str(), 15) != 0) continue;
        tmfile_resize(f, 4096);
        void* p;
        if (tmfile_map(f, &p, 0, 4096) == 4096) tmstore_unmap(store(), p, 4096);
        tmfile_close(f);
        // Odd numbers are removed again, 25 of the 50 in each thread, which leaves 4 * 25 = 100
        // files.
        if (i % 2) tmstore_unlink(store(), path.c_str());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(list("/d").size(), 100u);
}

}  // namespace
