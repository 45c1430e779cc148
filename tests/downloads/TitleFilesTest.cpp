// A finished title's files against what was stored: the check, the mark it
// sets and takes away, and the mending by Resume or by adding the page again,
// which fetches only the files that are missing or short.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "StoredTitle.h"
#include "downloads/TitleFiles.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;
using namespace enginetest;

namespace {

const std::string kPage = "https://site.example/film";

void cut(const fs::path& file, std::size_t keep) {
  auto bytes = plat::readFile(file).value_or("");
  plat::writeAtomic(file, bytes.substr(0, keep));
}
void grow(const fs::path& file) {
  plat::writeAtomic(file, plat::readFile(file).value_or("") + "tail");
}

// A title of `n` six-second segments (and `keys` key files) downloaded through
// the manager to its end, as the transfer queue would have stored it.
std::string downloadTitle(Harness& h, int n, int keys = 0) {
  h.planner.plans[kPage + "/v.m3u8"] = makePlan(kPage + "/cdn", n, 6.0, keys);
  h.dm->start({kPage + "/v.m3u8"}, "Film", kPage);
  const std::string id = h.idOf(kPage);
  h.settle();
  auto calls = h.queue.forItem(id);
  EXPECT_EQ(calls.size(), 1u);
  for (size_t i = 0; i < calls.back().entries.size(); ++i) h.deliver(calls.back(), i, 1000 + i);
  h.runMain();  // the size record is written off the main thread
  EXPECT_EQ(h.status(id), DLStatus::done);
  return id;
}

// Runs a check of the manager's and returns what it found.
titlefiles::Check checked(Harness& h, const std::string& id) {
  titlefiles::Check found;
  bool answered = false;
  h.dm->checkFiles(id, [&](const titlefiles::Check& c) {
    found = c;
    answered = true;
  });
  h.runMain();
  EXPECT_TRUE(answered);
  return found;
}

TEST(TitleFiles, TheCheckFindsMissingAndShortFilesAndWhereTheyAre) {
  using Ranges = std::vector<std::pair<double, double>>;
  struct Case {
    const char* name;
    int keys;
    std::function<void(const fs::path& folder)> damage;
    std::int64_t badSegments;
    Ranges ranges;
    std::vector<std::string> badFiles;
  } cases[] = {
      {"whole", 0, [](const fs::path&) {}, 0, {}, {}},
      {"a middle segment gone", 0, [](const fs::path& f) { fs::remove(f / "seg00002.ts"); }, 1, {{12, 18}}, {}},
      {"the first segment gone", 0, [](const fs::path& f) { fs::remove(f / "seg00000.ts"); }, 1, {{0, 6}}, {}},
      {"a segment cut short", 0, [](const fs::path& f) { cut(f / "seg00004.ts", 10); }, 1, {{24, 30}}, {}},
      {"a segment emptied", 0, [](const fs::path& f) { cut(f / "seg00004.ts", 0); }, 1, {{24, 30}}, {}},
      {"a segment with other bytes added", 0, [](const fs::path& f) { grow(f / "seg00001.ts"); }, 1, {{6, 12}}, {}},
      {"neighbours gone: one place",
       0,
       [](const fs::path& f) {
         fs::remove(f / "seg00002.ts");
         fs::remove(f / "seg00003.ts");
         fs::remove(f / "seg00005.ts");
       },
       3,
       {{12, 24}, {30, 36}},
       {}},
      {"a segment turned into a folder", 0,
       [](const fs::path& f) {
         fs::remove(f / "seg00001.ts");
         fs::create_directory(f / "seg00001.ts");
       },
       1, {{6, 12}}, {}},
      {"the local playlist gone", 0, [](const fs::path& f) { fs::remove(f / "index.m3u8"); }, 0, {}, {"index.m3u8"}},
      {"a key cut short", 1, [](const fs::path& f) { cut(f / "key0.bin", 3); }, 0, {}, {"key0.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.open();
    h.runMain();
    const std::string id = downloadTitle(h, 6, c.keys);
    c.damage(h.dm->folder(id));
    auto found = checked(h, id);
    EXPECT_FALSE(found.planMissing);
    EXPECT_EQ(found.segments, 6);
    EXPECT_DOUBLE_EQ(found.duration, 36);
    EXPECT_EQ(found.badSegments, c.badSegments);
    EXPECT_EQ(found.ranges, c.ranges);
    EXPECT_EQ(found.badFiles, c.badFiles);
    EXPECT_EQ(found.complete(), c.badSegments == 0 && c.badFiles.empty());
    // The mark follows the disk, and only the disk.
    EXPECT_EQ(DownloadManager::needsRepair(h.get(id)), !found.complete());
    EXPECT_EQ(h.status(id), DLStatus::done);
  }
}

// A folder that is away (a disk not mounted) leaves nothing to tell apart; the
// mark it gets goes once the folder is back, also after a restart: at launch
// a marked title is looked at again.
TEST(TitleFiles, AFolderAwayAndBackLosesItsMarkAtTheNextCheckOrLaunch) {
  Harness h;
  h.open();
  h.runMain();
  const std::string id = downloadTitle(h, 4);
  const fs::path folder = h.dm->folder(id), away = h.root() / "away";
  fs::rename(folder, away);
  auto found = checked(h, id);
  EXPECT_TRUE(found.planMissing);
  EXPECT_FALSE(found.complete());
  EXPECT_TRUE(DownloadManager::needsRepair(h.get(id)));
  EXPECT_NE(plat::readFile(h.root() / "debug.log").value_or("").find(id + " needs repair: its folder is gone"),
            std::string::npos);

  // Back while the application runs: the next check takes the mark away.
  fs::rename(away, folder);
  EXPECT_TRUE(checked(h, id).complete());
  EXPECT_FALSE(h.get(id).needsRepair);

  // Away, marked, back while the application is closed: the launch looks again.
  fs::rename(folder, away);
  checked(h, id);
  ASSERT_TRUE(DownloadManager::needsRepair(h.get(id)));
  h.close();
  fs::rename(away, folder);
  h.open();
  h.runMain();
  EXPECT_FALSE(h.get(id).needsRepair);
  EXPECT_EQ(h.status(id), DLStatus::done);
  EXPECT_TRUE(h.queue.forItem(id).size() == 1u);  // nothing fetched
}

// The last version stored a title that needs repair as a done one with an
// error. Loaded, such a title needs repair until the launch check has looked:
// whole files take the mark away, missing ones keep it, stored from then on
// in a key of its own beside the words earlier versions read. Nothing is
// fetched either way.
TEST(TitleFiles, TheLaunchCheckSettlesAnEarlierVersionsRepairMark) {
  Harness h;
  const fs::path root = h.env.dataRoot() / "Trovane";
  const std::string whole = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10", broken = "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  const auto plan = testsupport::writeStoredTitle(root, whole);
  testsupport::writeStoredTitle(root, broken);
  fs::remove(root / broken / "seg00002.ts");
  auto index = nlohmann::json::parse(encodeIndex({testsupport::storedTitleItem(whole, plan, "https://p/1"),
                                                  testsupport::storedTitleItem(broken, plan, "https://p/2")}));
  for (auto& e : index) e["error"] = "部分文件缺失或不完整。点击「继续」只重新下载缺少的部分，其余照常可以播放。";
  ASSERT_TRUE(plat::writeAtomic(root / "index.json", index.dump()));

  h.open();
  EXPECT_TRUE(h.get(whole).needsRepair);
  EXPECT_TRUE(h.get(broken).needsRepair);
  h.runMain();
  for (const auto& id : {whole, broken}) {
    EXPECT_EQ(h.status(id), DLStatus::done) << id;
    EXPECT_FALSE(h.get(id).error) << id;
    EXPECT_EQ(h.get(id).needsRepair, id == broken) << id;
  }
  h.dm->flushSaves();
  const auto saved = nlohmann::json::parse(h.indexFile().value_or("[]"));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_FALSE(saved[0].contains("error")) << saved[0];
  EXPECT_FALSE(saved[0].contains("needsRepair")) << saved[0];
  EXPECT_EQ(saved[1].value("needsRepair", false), true) << saved[1];
  EXPECT_EQ(saved[1].value("status", ""), "done") << saved[1];
  EXPECT_EQ(saved[1].value("error", ""),
            "Some of its files are missing or incomplete. Resume downloads just those; the rest still plays.");
  EXPECT_TRUE(h.queue.enqueued.empty());
  EXPECT_TRUE(h.planner.chooseCalls.empty());
}

// Titles stored before sizes were kept: a file counts when it is there and not
// empty. Titles that are not finished are never marked.
TEST(TitleFiles, OlderTitlesWithoutSizesAndUnfinishedTitles) {
  Harness h;
  const fs::path root = h.env.dataRoot() / "Trovane";
  const std::string older = "0C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10", paused = "1C6F4E2A-1B7D-4C58-9A51-3E2F7D9B8A10";
  testsupport::StoredTitleSpec spec;
  spec.sizes = false;
  auto plan = testsupport::writeStoredTitle(root, older, spec);
  auto planB = testsupport::writeStoredTitle(root, paused, spec);
  cut(root / older / "seg00001.ts", 10);  // short, but nothing says so
  EXPECT_TRUE(titlefiles::check(root, older).complete());
  cut(root / older / "seg00001.ts", 0);
  auto found = titlefiles::check(root, older);
  EXPECT_EQ(found.badSegments, 1);
  EXPECT_EQ(found.ranges, (std::vector<std::pair<double, double>>{{10, 20}}));

  auto b = testsupport::storedTitleItem(paused, planB);
  b.status = DLStatus::paused;
  fs::remove(root / paused / "seg00000.ts");
  plat::writeAtomic(root / "index.json", encodeIndex({testsupport::storedTitleItem(older, plan), b}));
  h.open();
  h.runMain();
  EXPECT_FALSE(checked(h, paused).complete());
  EXPECT_FALSE(h.get(paused).error);
  EXPECT_FALSE(checked(h, older).complete());
  EXPECT_TRUE(DownloadManager::needsRepair(h.get(older)));
}

// Resume on a title marked as needing repair, and adding its page again with
// the same or another playlist address: only the missing or short segments are
// queued, the stored plan is used as it is, and the title is done again with
// no error.
TEST(TitleFiles, ResumeAndAddingThePageAgainFetchOnlyWhatIsMissingOrShort) {
  for (const char* how : {"resume", "resume all", "same address", "another address"}) {
    SCOPED_TRACE(how);
    Harness h;
    h.open();
    h.runMain();
    const std::string id = downloadTitle(h, 6, 1);
    const fs::path folder = h.dm->folder(id);
    fs::remove(folder / "seg00001.ts");
    cut(folder / "seg00004.ts", 5);
    fs::remove(folder / "index.m3u8");
    h.planner.fetchCalls.clear();
    const auto plans = h.planner.chooseCalls.size();
    const auto queued = h.queue.forItem(id).size();

    if (std::string(how).rfind("resume", 0) == 0) {
      checked(h, id);
      ASSERT_TRUE(DownloadManager::needsRepair(h.get(id)));
      if (std::string(how) == "resume")
        h.dm->resume(id);
      else
        h.dm->resumeAll();
    } else {
      // Never played since the files went: nothing marked it, so the answer
      // (at once) is that it is done; the add looks, and mends once it knows.
      const std::string address = std::string(how) == "same address" ? kPage + "/v.m3u8" : kPage + "/v2.m3u8";
      auto [result, held] = h.dm->start({address}, "Film", kPage, nlohmann::json::object());
      EXPECT_EQ(result, StartResult::alreadyDone);
      EXPECT_EQ(held, id);
      EXPECT_EQ(h.status(id), DLStatus::done);
      h.runMain();
      EXPECT_EQ(h.get(id).candidates, std::vector<std::string>{address});
    }
    h.settle();
    EXPECT_EQ(h.planner.chooseCalls.size(), plans);  // the stored plan, no playlist request
    EXPECT_TRUE(h.planner.fetchCalls.empty());       // the key is whole
    auto calls = h.queue.forItem(id);
    ASSERT_EQ(calls.size(), queued + 1);
    std::vector<std::string> asked;
    for (const auto& e : calls.back().entries) asked.push_back(e.local);
    EXPECT_EQ(asked, (std::vector<std::string>{"seg00001.ts", "seg00004.ts"}));
    EXPECT_EQ(h.get(id).completed, 4);
    h.deliver(calls.back(), 0, 2000);
    h.deliver(calls.back(), 1, 2001);
    h.runMain();
    auto mended = h.get(id);
    EXPECT_EQ(mended.status, DLStatus::done);
    EXPECT_FALSE(mended.error);
    EXPECT_FALSE(mended.needsRepair);
    EXPECT_TRUE(fs::exists(folder / "index.m3u8"));
    // The new files' sizes are the ones kept now.
    EXPECT_TRUE(checked(h, id).complete());
  }
}

// A finished title whose files are whole is left as it is when its page is
// added again; a stale mark goes. (The answer, given at once, goes by the
// mark: the check that finds the files back comes after it.)
TEST(TitleFiles, AddingThePageOfAWholeTitleChangesNothingButAStaleMark) {
  Harness h;
  h.open();
  h.runMain();
  const std::string id = downloadTitle(h, 3);
  const fs::path folder = h.dm->folder(id);
  fs::rename(folder / "seg00000.ts", h.root() / "kept.ts");
  checked(h, id);
  ASSERT_TRUE(DownloadManager::needsRepair(h.get(id)));
  fs::rename(h.root() / "kept.ts", folder / "seg00000.ts");
  const auto queued = h.queue.enqueued.size();
  auto [result, held] = h.dm->start({kPage + "/other.m3u8"}, "Other", kPage, nlohmann::json::object());
  EXPECT_EQ(result, StartResult::resumed);
  h.runMain();
  auto it = h.get(id);
  EXPECT_EQ(it.status, DLStatus::done);
  EXPECT_FALSE(it.needsRepair);
  EXPECT_EQ(it.title, "Film");
  EXPECT_EQ(it.candidates, std::vector<std::string>{kPage + "/v.m3u8"});
  h.settle();
  EXPECT_EQ(h.queue.enqueued.size(), queued);
}

// When the stored addresses have expired the mending fails with the usual
// message; the page added again with a new address plans again and still
// fetches only what is missing (the folder stays for a plan of the same shape).
TEST(TitleFiles, AnExpiredLinkWhileMendingTakesTheSamePagePathWithANewAddress) {
  Harness h;
  h.open();
  h.runMain();
  h.env.defaults().set("qv.prefs", nlohmann::json{{"lang", "en"}});
  const std::string id = downloadTitle(h, 5);
  fs::remove(h.dm->folder(id) / "seg00003.ts");
  h.dm->start({kPage + "/v.m3u8"}, "Film", kPage, nlohmann::json::object());
  h.settle();
  auto call = h.queue.forItem(id).back();
  ASSERT_EQ(call.entries.size(), 1u);
  h.dm->segmentHTTPError(h.desc(call, 0), 403, call.entries[0].remote);
  h.runMain();
  auto failed = h.get(id);
  EXPECT_EQ(failed.status, DLStatus::failed);
  EXPECT_EQ(said(failed).rfind("Video link expired (HTTP 403)", 0), 0u) << said(failed);

  h.planner.plans[kPage + "/fresh.m3u8"] = makePlan(kPage + "/cdn2", 5, 6.0);
  auto [result, held] = h.dm->start({kPage + "/fresh.m3u8"}, "Film", kPage, nlohmann::json::object());
  EXPECT_EQ(result, StartResult::resumed);
  h.settle();
  EXPECT_EQ(h.planner.chooseCalls.back(), std::vector<std::string>{kPage + "/fresh.m3u8"});
  call = h.queue.forItem(id).back();
  ASSERT_EQ(call.entries.size(), 1u);
  EXPECT_EQ(call.entries[0].local, "seg00003.ts");
  EXPECT_EQ(call.entries[0].remote, kPage + "/cdn2/s3.ts");
  h.deliver(call, 0);
  EXPECT_EQ(h.status(id), DLStatus::done);
}

// A folder gone with everything in it is told apart from a plan that cannot
// be read. Resume fetches such a title again, whole, from the plan kept in
// the running application or, after a restart, from its stored addresses; its
// plan goes back beside its files, so that it is whole at the next check.
TEST(TitleFiles, AFolderGoneIsToldApartAndResumeFetchesTheTitleAgain) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "while running");
    Harness h;
    h.open();
    h.runMain();
    const std::string id = downloadTitle(h, 4, 1);
    const fs::path folder = h.dm->folder(id);

    // The plan alone unreadable, or the folder emptied or gone.
    plat::writeAtomic(folder / "plan.json", "{");
    auto found = titlefiles::check(h.root(), id);
    EXPECT_TRUE(found.planMissing);
    EXPECT_FALSE(found.folderGone);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    EXPECT_TRUE(titlefiles::check(h.root(), id).folderGone);
    fs::remove(folder);
    found = checked(h, id);
    EXPECT_TRUE(found.planMissing);
    EXPECT_TRUE(found.folderGone);
    EXPECT_FALSE(found.complete());
    ASSERT_TRUE(DownloadManager::needsRepair(h.get(id)));
    if (restarted) {
      h.close();
      h.open();
      h.runMain();
    }
    h.planner.fetchCalls.clear();
    const auto plans = h.planner.chooseCalls.size();
    const auto queued = h.queue.forItem(id).size();

    h.dm->resume(id);
    h.settle();
    // Planned again from the stored address only when nothing kept the plan.
    EXPECT_EQ(h.planner.chooseCalls.size(), plans + (restarted ? 1 : 0));
    EXPECT_EQ(h.planner.fetchCalls, std::vector<std::string>{kPage + "/cdn/key0"});
    auto calls = h.queue.forItem(id);
    ASSERT_EQ(calls.size(), queued + 1);
    ASSERT_EQ(calls.back().entries.size(), 4u);
    EXPECT_EQ(h.get(id).completed, 0);
    for (size_t i = 0; i < 4; ++i) h.deliver(calls.back(), i, 3000 + i);
    h.runMain();
    auto fetched = h.get(id);
    EXPECT_EQ(fetched.status, DLStatus::done);
    EXPECT_FALSE(fetched.error);
    EXPECT_TRUE(fs::exists(folder / "plan.json"));
    EXPECT_TRUE(checked(h, id).complete());
    EXPECT_FALSE(h.get(id).error);
  }
}

// The size record is read only in its own shape, {"files": {name: size}}:
// anything deeper, larger or otherwise malformed is no record at all (the
// files then count when present and not empty), and a crafted one is refused
// before it is parsed, not after it has filled the memory.
TEST(TitleFiles, TheSizeRecordIsReadOnlyInItsOwnShape) {
  testsupport::TempDir dir;
  const titlefiles::Sizes none;
  struct Case {
    const char* name;
    std::string text;
    titlefiles::Sizes want;
  } cases[] = {
      {"the shape", R"({"files":{"a.ts":10,"b.ts":0}})", {{"a.ts", 10}, {"b.ts", 0}}},
      {"brackets and quotes inside names", R"({"files":{"[[[\"{{.ts":5}})", {{"[[[\"{{.ts", 5}}},
      {"a size written with a fraction of zero", R"({"files":{"a.ts":10.0}})", {{"a.ts", 10}}},
      {"a level deeper", R"({"files":{"a.ts":{"size":10}}})", none},
      {"a list for a size", R"({"files":{"a.ts":[10]}})", none},
      {"60 MiB of '['", std::string(60u << 20, '['), none},
      {"4 MiB of '['", std::string(4u << 20, '['), none},
      {"deep and closed", std::string(100000, '[') + std::string(100000, ']'), none},
      {"the shape, larger than any title needs", "", none},  // filled below
      {"not JSON", "{files: 1}", none},
      {"cut short", R"({"files":{"a.ts":10)", none},
      {"empty", "", none},
      {"a list", "[]", none},
      {"no files", "{}", none},
      {"files a list", R"({"files":[]})", none},
      {"files a number", R"({"files":3})", none},
      {"a negative size", R"({"files":{"a.ts":10,"b.ts":-1}})", none},
      {"a size with a fraction", R"({"files":{"a.ts":10.5}})", none},
      {"a size as text", R"({"files":{"a.ts":"10"}})", none},
      {"a size past 64 bits", R"({"files":{"a.ts":18446744073709551616}})", none},
  };
  // Flat and well formed, but over the bound: 9 MiB.
  std::string large = R"({"files":{)";
  for (int i = 0; large.size() < (9u << 20); ++i) large += "\"seg" + std::to_string(i) + ".ts\":1000000,";
  large += R"("last.ts":1}})";
  cases[8].text = large;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::writeAtomic(dir.path() / store::kSizesFile, c.text, 0600, false));
    EXPECT_EQ(titlefiles::readSizes(dir.path()), c.want);
  }
  // Not a regular file.
  fs::remove(dir.path() / store::kSizesFile);
  fs::create_directory(dir.path() / store::kSizesFile);
  EXPECT_EQ(titlefiles::readSizes(dir.path()), none);
}

// Adding the page of a finished title again answers at once, whatever its
// size record holds: the check runs on its own thread (nothing of it on the
// main one), and the title is mended when it is done. With a record that is
// no record, a file counts when it is there and not empty.
TEST(TitleFiles, AddingThePageAgainAnswersAtOnceWhateverTheRecordHolds) {
  const std::pair<const char*, std::string> records[] = {
      {"60 MiB of '['", std::string(60u << 20, '[')},
      {"4 MiB of '['", std::string(4u << 20, '[')},
      {"malformed", R"({"files":{"seg00000.ts":"big"}})"},
  };
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    Harness h;
    h.open();
    h.runMain();
    const std::string id = downloadTitle(h, 4);
    const fs::path folder = h.dm->folder(id);
    ASSERT_TRUE(plat::writeAtomic(folder / store::kSizesFile, record, 0600, false));
    fs::remove(folder / "seg00002.ts");
    const auto queued = h.queue.forItem(id).size();

    auto [result, held] = h.dm->start({kPage + "/v.m3u8"}, "Film", kPage, nlohmann::json::object());
    EXPECT_EQ(result, StartResult::alreadyDone);
    EXPECT_EQ(held, id);
    EXPECT_EQ(h.status(id), DLStatus::done);
    EXPECT_EQ(h.checkJobs.size(), 1u);  // the check waits for its thread
    EXPECT_TRUE(h.diskJobs.empty());

    h.settle();
    auto calls = h.queue.forItem(id);
    ASSERT_EQ(calls.size(), queued + 1);
    ASSERT_EQ(calls.back().entries.size(), 1u);
    EXPECT_EQ(calls.back().entries[0].local, "seg00002.ts");
    h.deliver(calls.back(), 0);
    h.runMain();
    EXPECT_EQ(h.status(id), DLStatus::done);
    EXPECT_TRUE(checked(h, id).complete());
    // The record is written anew at the end.
    EXPECT_EQ(titlefiles::readSizes(folder).size(), 4u + 1u);
  }
}

// A check of a finished title never waits behind the engine's file work (the
// run of another title counting its folder, a removal): a play asks and is
// answered while that work is still to come.
TEST(TitleFiles, ACheckNeverWaitsBehindTheEnginesFileWork) {
  Harness h;
  h.open();
  h.runMain();
  const std::string id = downloadTitle(h, 3);
  const std::string other = "https://site.example/other";
  h.planner.plans[other + "/v.m3u8"] = makePlan(other + "/cdn", 5);
  h.dm->start({other + "/v.m3u8"}, "Other", other);
  // The other title's run, up to its file work, which is left waiting.
  for (int step = 0; step < 20 && h.diskJobs.empty(); ++step) {
    h.env.exec().runPending();
    if (!h.jobs.empty()) Harness::runOne(h.jobs);
  }
  ASSERT_FALSE(h.diskJobs.empty());
  bool answered = false;
  h.dm->checkFiles(id, [&](const titlefiles::Check& c) {
    answered = true;
    EXPECT_TRUE(c.complete());
  });
  ASSERT_EQ(h.checkJobs.size(), 1u);
  Harness::runOne(h.checkJobs);
  h.env.exec().runPending();
  EXPECT_TRUE(answered);
  EXPECT_FALSE(h.diskJobs.empty());
}

// A title that needs repair counts the segments that are whole, as the check
// found them; mended, it counts them all again.
TEST(TitleFiles, ARowThatNeedsRepairCountsTheWholeSegments) {
  Harness h;
  h.open();
  h.runMain();
  const std::string id = downloadTitle(h, 10);
  const fs::path folder = h.dm->folder(id);
  fs::remove(folder / "seg00003.ts");
  checked(h, id);
  auto it = h.get(id);
  ASSERT_TRUE(DownloadManager::needsRepair(it));
  EXPECT_EQ(it.completed, 9);
  EXPECT_EQ(it.total, 10);
  // Another one goes: still marked, one fewer counted.
  cut(folder / "seg00007.ts", 1);
  checked(h, id);
  EXPECT_EQ(h.get(id).completed, 8);
  // A folder that is away tells nothing apart: none counts.
  fs::rename(folder, h.root() / "away");
  checked(h, id);
  EXPECT_EQ(h.get(id).completed, 0);
  fs::rename(h.root() / "away", folder);

  h.dm->resume(id);
  h.settle();
  auto call = h.queue.forItem(id).back();
  ASSERT_EQ(call.entries.size(), 2u);
  EXPECT_EQ(h.get(id).completed, 8);
  h.deliver(call, 0);
  h.deliver(call, 1);
  h.runMain();
  it = h.get(id);
  EXPECT_EQ(it.status, DLStatus::done);
  EXPECT_FALSE(DownloadManager::needsRepair(it));
  EXPECT_EQ(it.completed, 10);
}

}  // namespace
