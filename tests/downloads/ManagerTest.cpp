// The download manager: store, scheduling, lifecycle, keep-alive.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "EngineFakes.h"
#include "store/LibraryStore.h"

namespace fs = std::filesystem;
using namespace enginetest;

namespace {

const std::string kA = "https://site.example/a", kB = "https://site.example/b",
                  kC = "https://site.example/c";

// Each page has one candidate "<page>/v.m3u8" with a plan of `n` segments.
void script(Harness& h, const std::string& page, int n, int keys = 0) {
  h.planner.plans[page + "/v.m3u8"] = makePlan(page + "/cdn", n, 6.0, keys);
}

std::string startPage(Harness& h, const std::string& page) {
  h.dm->start({page + "/v.m3u8"}, "Title " + page, page);
  return h.idOf(page);
}

// The copies of "index.json" set aside in `root`.
std::vector<fs::path> setAsideCopies(const fs::path& root) {
  std::vector<fs::path> found;
  for (auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().rfind("index.json.corrupt-", 0) == 0) found.push_back(e.path());
  return found;
}

// A library of two titles (kA, then kB) saved and closed: its elements as
// stored, newest first.
nlohmann::json savedLibraryOfTwo(Harness& h) {
  h.open();
  startPage(h, kA);
  startPage(h, kB);
  h.dm->save();
  h.close();
  auto stored = nlohmann::json::parse(plat::readFile(h.env.dataRoot() / "Trovane" / "index.json").value_or("[]"));
  EXPECT_EQ(stored.size(), 2u);
  return stored;
}

TEST(Manager, TwoAtATimeOldestFirstAndTheThirdStartsWhenOneEnds) {
  Harness h;
  h.open();
  h.runMain();
  for (auto p : {kA, kB, kC}) script(h, p, 2);
  auto a = startPage(h, kA), b = startPage(h, kB), c = startPage(h, kC);

  // Newest first; the two oldest probe, the third waits.
  ASSERT_EQ(h.dm->itemList().size(), 3u);
  EXPECT_EQ(h.dm->itemList()[0].id, c);
  EXPECT_EQ(h.dm->itemList()[2].id, a);
  EXPECT_EQ(h.status(a), DLStatus::probing);
  EXPECT_EQ(h.status(b), DLStatus::probing);
  EXPECT_EQ(h.status(c), DLStatus::queued);

  h.settle();
  EXPECT_EQ(h.status(a), DLStatus::downloading);
  EXPECT_EQ(h.status(b), DLStatus::downloading);
  EXPECT_EQ(h.status(c), DLStatus::queued);
  auto calls = h.queue.forItem(a);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].entries.size(), 2u);
  EXPECT_TRUE(calls[0].fix);  // no key files: sync-byte clean-up on
  EXPECT_EQ(calls[0].attempt, 0);

  h.deliver(calls[0], 0);
  h.deliver(calls[0], 1);
  EXPECT_EQ(h.status(a), DLStatus::done);
  EXPECT_EQ(h.status(c), DLStatus::probing);
  h.settle();
  EXPECT_EQ(h.status(c), DLStatus::downloading);
}

// Two titles (kA, then kB) of three segments each, planned and downloading.
std::pair<std::string, std::string> twoDownloading(Harness& h) {
  h.open();
  h.runMain();
  script(h, kA, 3);
  script(h, kB, 3);
  auto a = startPage(h, kA);
  auto b = startPage(h, kB);
  h.settle();
  return {a, b};
}

TEST(Manager, StartOfAKnownPageRestartsItInPlace) {
  Harness h;
  const auto [a, b] = twoDownloading(h);
  h.dm->segmentHTTPError(h.desc(h.queue.forItem(a)[0], 0), 403, "https://x/s0.ts");
  ASSERT_EQ(h.status(a), DLStatus::failed);
  ASSERT_TRUE(h.get(a).error);
  auto createdAt = h.get(a).createdAt;

  nlohmann::json meta = {{"group", "show"}, {"episodeOrder", 4}, {"poster", ""}};
  auto [result, id] = h.dm->start({"https://new/v.m3u8"}, "New title", kA, meta);
  EXPECT_EQ(result, StartResult::resumed);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, a);
  auto it = h.get(a);
  EXPECT_EQ(h.dm->itemList()[1].id, a);  // kept its place
  EXPECT_EQ(it.title, "New title");
  EXPECT_EQ(it.candidates, std::vector<std::string>{"https://new/v.m3u8"});
  EXPECT_FALSE(it.error);
  EXPECT_EQ(it.needsReplan, true);
  EXPECT_EQ(it.createdAt, createdAt);
  EXPECT_EQ(it.group, "show");
  EXPECT_EQ(it.episodeOrder, 4);
  EXPECT_FALSE(it.poster);
  EXPECT_TRUE(it.status == DLStatus::queued || it.status == DLStatus::probing);

  // A finished item answers alreadyDone and changes nothing but its metadata.
  for (size_t i = 0; i < 3; ++i) h.deliver(h.queue.forItem(b)[0], i);
  ASSERT_EQ(h.status(b), DLStatus::done);
  auto before = h.get(b);
  auto [r2, id2] = h.dm->start({"x"}, "other", kB, nlohmann::json{{"episode", "7"}});
  EXPECT_EQ(r2, StartResult::alreadyDone);
  EXPECT_EQ(id2, b);
  auto after = h.get(b);
  EXPECT_EQ(after.episode, "7");
  after.episode.reset();
  EXPECT_EQ(after, before);

  // An empty page address always makes a new item.
  h.dm->start({"u"}, "one", "");
  h.dm->start({"u"}, "two", "");
  EXPECT_EQ(h.dm->itemList().size(), 4u);
}

// A page's title that waits or runs, given its very addresses again with a
// new title, goes on as it is: nothing is cancelled, planned or queued again,
// and the result says it was renamed. With the same title, or paused, it
// starts again (resumed), as any other restart.
TEST(Manager, TheSamePageWithTheSameAddressesAndANewTitleOnlyRenames) {
  Harness h;
  const auto [a, b] = twoDownloading(h);
  ASSERT_EQ(h.status(a), DLStatus::downloading);
  h.deliver(h.queue.forItem(a)[0], 0);
  const auto before = h.get(a);
  const size_t cancels = h.queue.cancelled.size(), queued = h.queue.enqueued.size();

  for (const char* title : {"New title", "Newer title"}) {
    auto [result, id] = h.dm->start({kA + "/v.m3u8"}, title, kA, nlohmann::json::object());
    EXPECT_EQ(result, StartResult::renamed) << title;
    EXPECT_EQ(id, a);
    h.settle();
    auto after = h.get(a);
    EXPECT_EQ(after.title, title);
    after.title = before.title;
    EXPECT_EQ(after, before) << "nothing else changed";
  }
  EXPECT_EQ(h.queue.cancelled.size(), cancels);
  EXPECT_EQ(h.queue.enqueued.size(), queued);
  // The rest of the title's segments still count.
  h.deliver(h.queue.forItem(a)[0], 1);
  h.deliver(h.queue.forItem(a)[0], 2);
  EXPECT_EQ(h.status(a), DLStatus::done);
  EXPECT_EQ(h.get(a).title, "Newer title");

  EXPECT_EQ(h.dm->start({kB + "/v.m3u8"}, "Title " + kB, kB), StartResult::resumed);
  EXPECT_EQ(h.queue.cancelled.back(), b);
  h.dm->pause(b);
  EXPECT_EQ(h.dm->start({kB + "/v.m3u8"}, "Renamed while paused", kB), StartResult::resumed);
  EXPECT_TRUE(h.status(b) == DLStatus::queued || h.status(b) == DLStatus::probing);
}

TEST(Manager, MetaCopiesOnlyUsableValues) {
  struct Case {
    nlohmann::json value;
    std::optional<std::int64_t> order;
  };
  const std::vector<Case> cases = {
      {3, 3},           {"3", std::nullopt},  {3.7, 3}, {-2.9, -2},
      {1e300, std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    h.open();
    auto [r, id] = h.dm->start({}, "t", "https://p/" + c.value.dump(),
                               nlohmann::json{{"episodeOrder", c.value}, {"group", ""}, {"audioLang", "ja"}});
    ASSERT_TRUE(id);
    EXPECT_EQ(h.get(*id).episodeOrder, c.order) << c.value.dump();
    EXPECT_FALSE(h.get(*id).group);
    EXPECT_EQ(h.get(*id).audioLang, "ja");
    EXPECT_TRUE(store::isItemId(*id));
  }
}

TEST(Manager, LibrarySurvivesARestartAndInterruptedItemsRequeueOldestFirst) {
  Harness h;
  h.open();
  h.runMain();
  for (auto p : {kA, kB, kC}) script(h, p, 4);
  auto a = startPage(h, kA), b = startPage(h, kB), c = startPage(h, kC);
  h.settle();
  auto callA = h.queue.forItem(a)[0];
  h.deliver(callA, 0);
  h.deliver(callA, 1);
  ASSERT_EQ(h.status(a), DLStatus::downloading);
  ASSERT_EQ(h.status(c), DLStatus::queued);
  h.dm->save();
  h.close();

  // Pretend c was probing when the process died.
  auto text = *plat::readFile(h.env.dataRoot() / "Trovane" / "index.json");
  auto items = decodeIndex(text);
  for (auto& it : items)
    if (it.id == c) it.status = DLStatus::probing;
  plat::writeAtomic(h.env.dataRoot() / "Trovane" / "index.json", encodeIndex(items));

  h.queue.enqueued.clear();
  h.planner.chooseCalls.clear();
  h.open();
  ASSERT_EQ(h.dm->itemList().size(), 3u);
  EXPECT_EQ(h.status(c), DLStatus::queued);      // probing -> queued at load
  EXPECT_EQ(h.status(a), DLStatus::downloading);  // until the reconciliation
  h.runMain();  // reconcile requeues, pump starts the two oldest, their runs reuse the plans
  EXPECT_EQ(h.status(a), DLStatus::downloading);
  EXPECT_EQ(h.status(b), DLStatus::downloading);
  EXPECT_EQ(h.status(c), DLStatus::queued);
  h.settle();
  // The stored plans are reused: no planner call, and the segments on disk count.
  EXPECT_TRUE(h.planner.chooseCalls.empty());
  auto again = h.queue.forItem(a);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].entries.size(), 2u);
  EXPECT_EQ(h.get(a).completed, 2);
  EXPECT_EQ(h.get(a).bytes, 2000);
}

TEST(Manager, ReconcileRecountsItemsWhoseTransfersAreStillLive) {
  Harness h;
  h.open();
  h.runMain();
  script(h, kA, 2);
  script(h, kB, 2);
  auto a = startPage(h, kA), b = startPage(h, kB);
  h.settle();
  // a's segments are all on disk, b has one; both still have live transfers.
  auto callA = h.queue.forItem(a)[0], callB = h.queue.forItem(b)[0];
  for (size_t i = 0; i < 2; ++i)
    plat::writeAtomic(h.dm->folder(a) / callA.entries[i].local, "data");
  plat::writeAtomic(h.dm->folder(b) / callB.entries[0].local, "data");
  h.dm->save();
  h.close();

  h.queue.counts = {{a, 1}, {b, 2}};
  h.queue.enqueued.clear();
  h.open();
  h.runMain();
  EXPECT_EQ(h.status(a), DLStatus::done);  // recounted and finished
  EXPECT_EQ(h.status(b), DLStatus::downloading);
  EXPECT_EQ(h.get(b).completed, 1);
  EXPECT_EQ(h.get(b).bytes, 4);
  EXPECT_TRUE(h.queue.enqueued.empty());  // nothing was planned again
  EXPECT_TRUE(fs::exists(h.dm->folder(a) / "index.m3u8"));
}

TEST(Manager, UndecodableIndexIsSetAsideAndTheLibraryStartsEmpty) {
  Harness h;
  auto root = h.env.dataRoot() / "Trovane";
  fs::create_directories(root);
  const std::string bad = R"([{"id":"8E0B1E0C-6E0A-4C7E-9F39-3C1B1A0A0A0A","status":"archived"}])";
  plat::writeAtomic(root / "index.json", bad);
  h.open();
  EXPECT_TRUE(h.dm->itemList().empty());
  const auto aside = setAsideCopies(root);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*plat::readFile(aside[0]), bad);
  h.dm->start({}, "t", "https://p/1");
  ASSERT_TRUE(h.indexFile());
  EXPECT_EQ(decodeIndex(*h.indexFile()).size(), 1u);
  auto log = plat::readFile(root / "debug.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("index.json"), std::string::npos);
}

// Unreadable libraries one after the other (within one second, as a crash
// loop makes them) are each kept: no copy replaces another.
TEST(Manager, UndecodableIndexesInARowAreEachKept) {
  Harness h;
  const fs::path root = h.env.dataRoot() / "Trovane";
  fs::create_directories(root);
  const std::vector<std::string> bad = {R"([{"id": 1)", "not JSON", R"({"an": "object"})"};
  for (const auto& b : bad) {
    ASSERT_TRUE(plat::writeAtomic(root / "index.json", b));
    h.open();
    EXPECT_TRUE(h.dm->itemList().empty());
    h.close();
  }
  std::multiset<std::string> kept;
  for (const auto& f : setAsideCopies(root)) kept.insert(plat::readFile(f).value_or(""));
  EXPECT_EQ(kept, std::multiset<std::string>(bad.begin(), bad.end()));
}

// One bad element of the library's file hides nothing else: the elements that
// decode stay, in order; the original is set aside as it was and the log
// names what was dropped; the next save holds only the kept ones.
TEST(Manager, BadElementsOfTheIndexAreDroppedAndTheRestKept) {
  Harness h;
  const auto good = savedLibraryOfTwo(h);
  ASSERT_EQ(good.size(), 2u);
  const fs::path root = h.env.dataRoot() / "Trovane";
  auto setAside = [&] { return setAsideCopies(root); };
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json e = good[0];
    e["id"] = "0A1B2C3D-0000-4000-8000-0000000000EE";
    e["pageURL"] = "https://site.example/other";
    e[key] = std::move(value);
    return e;
  };
  nlohmann::json noTitle = with("title", "x");
  noTitle.erase("title");
  struct Case {
    const char* name;
    nlohmann::json bad;
    const char* why;  // in the log line
  };
  const Case cases[] = {
      {"an impossible id", with("id", "../../etc"), "canonical UUID"},
      {"a status of a newer version", with("status", "archived"), "unknown status"},
      {"not an object", 42, "not an object"},
      {"a required key missing", noTitle, "title"},
      {"a wrongly typed value", with("total", "many"), "total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : setAside()) fs::remove(f);
    fs::remove(root / "debug.log");
    const std::string text = nlohmann::json::array({good[0], c.bad, good[1]}).dump();
    plat::writeAtomic(root / "index.json", text);
    h.open();
    const auto list = h.dm->itemList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, good[0]["id"]);
    EXPECT_EQ(list[1].id, good[1]["id"]);
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(plat::readFile(aside[0]), text);
    const auto log = plat::readFile(root / "debug.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("dropped 1 (element 1: "), std::string::npos) << *log;
    EXPECT_NE(log->find(c.why), std::string::npos) << *log;
    h.dm->save();
    h.close();
    EXPECT_EQ(decodeIndex(*plat::readFile(root / "index.json")).size(), 2u);
  }
  // A file without a bad element stays where it is.
  for (const auto& f : setAside()) fs::remove(f);
  h.open();
  EXPECT_EQ(h.dm->itemList().size(), 2u);
  EXPECT_TRUE(setAside().empty());
}

// One id is one title, with one folder: of elements that share an id the
// first that decodes is kept (it stands nearer the front of the list, and
// lookups by id found it), the others are dropped and logged, and the file is
// set aside as it was.
TEST(Manager, ElementsRepeatingAnIdAreDroppedAndTheFirstKept) {
  Harness h;
  const auto good = savedLibraryOfTwo(h);
  ASSERT_EQ(good.size(), 2u);
  const fs::path root = h.env.dataRoot() / "Trovane";
  const std::string a = good[0]["id"], b = good[1]["id"];
  const std::string titleA = good[0]["title"], titleB = good[1]["title"];
  auto sameId = [&](const char* title) {
    nlohmann::json e = good[0];
    e["title"] = title;
    return e;
  };
  nlohmann::json undecodable = sameId("broken");
  undecodable["status"] = "archived";
  struct Case {
    const char* name;
    nlohmann::json elements;
    std::vector<std::pair<std::string, std::string>> kept;  // id, title
    std::vector<std::string> logged;                        // parts of the log line
  };
  const Case cases[] = {
      {"a repeat after another title", {good[0], good[1], sameId("again")},
       {{a, titleA}, {b, titleB}},
       {"dropped 1 (element 2: id " + a + " repeats element 0, which is kept)"}},
      {"three elements of one id", {good[0], sameId("second"), sameId("third"), good[1]},
       {{a, titleA}, {b, titleB}},
       {"dropped 2 (element 1: id " + a + " repeats element 0", "element 2: id " + a + " repeats element 0"}},
      {"the first of the id does not decode", {undecodable, sameId("second"), good[1]},
       {{a, "second"}, {b, titleB}},
       {"dropped 1 (element 0: unknown status)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : setAsideCopies(root)) fs::remove(f);
    fs::remove(root / "debug.log");
    const std::string text = c.elements.dump();
    ASSERT_TRUE(plat::writeAtomic(root / "index.json", text));
    h.open();
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& it : h.dm->itemList()) kept.emplace_back(it.id, it.title);
    EXPECT_EQ(kept, c.kept);
    const auto log = plat::readFile(root / "debug.log");
    ASSERT_TRUE(log);
    for (const auto& part : c.logged) EXPECT_NE(log->find(part), std::string::npos) << *log;
    const auto aside = setAsideCopies(root);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(plat::readFile(aside[0]), text);
    h.dm->save();
    h.close();
    EXPECT_EQ(decodeIndex(*plat::readFile(root / "index.json")).size(), c.kept.size());
  }
}

// A library file of a great many bad elements keeps its good ones and writes
// one log line of bounded length: the first few dropped elements by name, the
// rest by count.
TEST(Manager, AHugeBadIndexLogsAFewDroppedElementsAndACount) {
  Harness h;
  const auto good = savedLibraryOfTwo(h);
  ASSERT_EQ(good.size(), 2u);
  const fs::path root = h.env.dataRoot() / "Trovane";
  constexpr int kBad = 300000;
  std::string text = "[" + good[0].dump();
  for (int i = 0; i < kBad; ++i) text += i % 2 ? ",1" : ",\"x\"";
  text += "," + good[1].dump() + "]";
  ASSERT_TRUE(plat::writeAtomic(root / "index.json", text));
  fs::remove(root / "debug.log");
  h.open();
  EXPECT_EQ(h.dm->itemList().size(), 2u);
  const auto log = plat::readFile(root / "debug.log");
  ASSERT_TRUE(log);
  EXPECT_LT(log->size(), 2000u) << log->substr(0, 2000);
  std::string named;
  for (int i = 1; i <= 5; ++i) named += std::string(i > 1 ? "; " : "") + "element " + std::to_string(i) + ": item is not an object";
  EXPECT_NE(log->find("kept 2 items, dropped " + std::to_string(kBad) + " (" + named + "; and " +
                      std::to_string(kBad - 5) + " more)"),
            std::string::npos)
      << *log;
}

TEST(Manager, DeleteRemovesFolderRecordCachesAndOnlyThePositionKey) {
  Harness h;
  h.open();
  h.runMain();
  script(h, kA, 3);
  script(h, kB, 3);
  script(h, kC, 3);
  auto a = startPage(h, kA);
  auto b = startPage(h, kB);
  auto c = startPage(h, kC);
  h.settle();
  ASSERT_TRUE(fs::exists(h.dm->folder(a) / "plan.json"));
  auto& prefs = plat::UserDefaults::standard();
  prefs.set("pos-" + a, 12.5);
  prefs.set("watched-" + a, true);
  prefs.set("played-" + a, 1.0);

  h.dm->deleteItem(a);
  EXPECT_FALSE(fs::exists(h.dm->folder(a)));
  EXPECT_TRUE(fs::exists(h.dm->folder(b) / "plan.json"));  // only the title's own folder
  EXPECT_FALSE(h.dm->item(a));
  EXPECT_FALSE(h.dm->loadPlan(a));
  EXPECT_TRUE(prefs.object("pos-" + a).is_null());
  EXPECT_FALSE(prefs.object("watched-" + a).is_null());
  EXPECT_FALSE(prefs.object("played-" + a).is_null());
  EXPECT_EQ(h.queue.cancelled.back(), a);
  EXPECT_EQ(h.subtitles.forgotten, std::vector<std::string>{a});  // the subtitle pipeline lets go of it too
  EXPECT_EQ(h.status(c), DLStatus::probing);  // the next one starts
  EXPECT_EQ(decodeIndex(*h.indexFile()).size(), 2u);
}

TEST(Manager, AFolderLeftHalfRemovedByAnEndedProcessGoesAtTheNextStart) {
  Harness h;
  auto root = h.env.dataRoot() / "Trovane";
  fs::create_directories(root / ".removed-1" / "sub");
  plat::writeAtomic(root / ".removed-1" / "sub" / "seg00000.ts", "x");
  fs::create_directories(root / "A0000000-0000-4000-8000-00000000000B");
  h.open();
  EXPECT_FALSE(fs::exists(root / ".removed-1"));
  EXPECT_TRUE(fs::exists(root / "A0000000-0000-4000-8000-00000000000B"));
}

TEST(Manager, IdsThatAreNotItemIdsNeverTouchTheDisk) {
  Harness h;
  h.open();
  h.dm->start({}, "t", "https://p/1");
  h.dm->saveNow();
  auto root = h.root();
  fs::create_directories(root.parent_path() / "x");
  std::ofstream(root.parent_path() / "x" / "keep") << "k";
  fs::create_directories(root / "sub");
  for (std::string bad : {"index.json", "../x", "..", ".", "", "sub", "/tmp",
                          "a0000000-0000-4000-8000-00000000000b"}) {
    h.dm->deleteItem(bad);
    h.dm->pause(bad);
    h.dm->resume(bad);
  }
  EXPECT_TRUE(fs::exists(root / "index.json"));
  EXPECT_TRUE(fs::exists(root.parent_path() / "x" / "keep"));
  EXPECT_TRUE(fs::exists(root / "sub"));
  EXPECT_EQ(h.dm->itemList().size(), 1u);
}

TEST(Manager, PauseAllAndResumeAll) {
  Harness h;
  h.open();
  h.runMain();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    std::string page = "https://p/" + std::to_string(i);
    script(h, page, 2);
    ids.push_back(startPage(h, page));
  }
  h.settle();
  EXPECT_EQ(h.status(ids[0]), DLStatus::downloading);
  EXPECT_EQ(h.status(ids[1]), DLStatus::downloading);

  h.dm->pauseAll();
  h.settle();
  for (auto& id : ids) EXPECT_EQ(h.status(id), DLStatus::paused) << id;
  EXPECT_EQ(h.dm->activeCount(), 0);

  // A finished item stays; paused and failed ones requeue with no message; the two oldest start.
  h.dm->resume(ids[4]);
  h.settle();
  auto call = h.queue.forItem(ids[4]).back();
  h.deliver(call, 0);
  h.deliver(call, 1);
  ASSERT_EQ(h.status(ids[4]), DLStatus::done);
  h.dm->resume(ids[3]);
  h.settle();
  h.dm->segmentHTTPError(h.desc(h.queue.forItem(ids[3]).back(), 0), 410, "https://x");
  ASSERT_EQ(h.status(ids[3]), DLStatus::failed);

  h.dm->resumeAll();
  EXPECT_EQ(h.status(ids[4]), DLStatus::done);
  EXPECT_EQ(h.status(ids[0]), DLStatus::probing);
  EXPECT_EQ(h.status(ids[1]), DLStatus::probing);
  EXPECT_EQ(h.status(ids[2]), DLStatus::queued);
  EXPECT_EQ(h.status(ids[3]), DLStatus::queued);
  EXPECT_FALSE(h.get(ids[3]).error);
}

TEST(Manager, PauseOfAFinishedItemThenResumeFinishesItAgain) {
  Harness h;
  h.open();
  h.runMain();
  script(h, kA, 2);
  auto a = startPage(h, kA);
  h.settle();
  auto call = h.queue.forItem(a)[0];
  h.deliver(call, 0);
  h.deliver(call, 1);
  ASSERT_EQ(h.status(a), DLStatus::done);
  h.dm->pause(a);
  EXPECT_EQ(h.status(a), DLStatus::paused);
  size_t before = h.queue.enqueued.size();
  h.dm->resume(a);
  h.settle();
  EXPECT_EQ(h.status(a), DLStatus::done);
  EXPECT_EQ(h.queue.enqueued.size(), before);  // nothing missing, nothing queued
}

TEST(Manager, PublishedListAndSpeedsReachSubscribers) {
  Harness h;
  h.open();
  h.runMain();
  std::vector<size_t> sizes;
  auto sub = h.dm->items().subscribe([&](const DownloadManager::ItemList& l) { sizes.push_back(l.size()); });
  ASSERT_EQ(sizes.size(), 1u);  // the current value at once
  EXPECT_EQ(sizes[0], 0u);
  h.dm->start({}, "t", "https://p/1");
  EXPECT_EQ(sizes.back(), 1u);
  int speedEvents = 0;
  auto sub2 = h.dm->speeds().subscribe([&](const DownloadManager::SpeedTable&) { ++speedEvents; });
  EXPECT_EQ(speedEvents, 1);
}

TEST(KeepAliveTest, HeldExactlyWhileSomethingIsActive) {
  Harness h;
  h.open();
  h.runMain();
  EXPECT_FALSE(h.keepAlive.isRunning());
  script(h, kA, 1);
  auto a = startPage(h, kA);
  EXPECT_TRUE(h.inhibitor.held);
  h.settle();
  h.dm->start({kA + "/v.m3u8"}, "again", kA);  // restart keeps one hold
  h.settle();
  EXPECT_EQ(h.inhibitor.holds, 1);
  h.deliver(h.queue.forItem(a).back(), 0);
  ASSERT_EQ(h.status(a), DLStatus::done);
  EXPECT_FALSE(h.inhibitor.held);
  EXPECT_EQ(h.inhibitor.releases, 1);

  // Background with nothing active: saves, takes nothing.
  fs::remove(h.root() / "index.json");
  h.center.post(plat::kDidEnterBackground);
  h.runMain();
  EXPECT_TRUE(fs::exists(h.root() / "index.json"));
  EXPECT_EQ(h.inhibitor.holds, 1);

  // A refused inhibitor is tried again at the next chance.
  h.inhibitor.refuse = true;
  script(h, kB, 2);
  auto b = startPage(h, kB);
  EXPECT_FALSE(h.keepAlive.isRunning());
  h.inhibitor.refuse = false;
  h.center.post(plat::kDidEnterBackground);
  h.runMain();
  EXPECT_TRUE(h.keepAlive.isRunning());
  h.dm->pause(b);
  EXPECT_FALSE(h.keepAlive.isRunning());
}

TEST(KeepAliveTest, StartTwiceHoldsOnceAndStopWithoutStartDoesNothing) {
  FakeInhibitor inh;
  KeepAlive k(&inh);
  k.stop();
  EXPECT_EQ(inh.releases, 0);
  k.start();
  k.start();
  EXPECT_EQ(inh.holds, 1);
  k.stop();
  k.stop();
  EXPECT_EQ(inh.releases, 1);
  KeepAlive none;
  none.start();  // no backend: nothing held, nothing fails
  EXPECT_FALSE(none.isRunning());
}

TEST(Manager, SavesAreWrittenOffTheMainThreadInOrder) {
  Harness h;
  h.open(/*asyncSaves=*/true);
  for (int i = 0; i < 50; ++i) h.dm->start({}, "t" + std::to_string(i), "https://p/" + std::to_string(i));
  h.dm->flushSaves();
  auto items = decodeIndex(*h.indexFile());
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.front().title, "t49");
  h.dm->start({}, "last", "https://p/last");
  h.close();  // the last snapshot is on disk when the manager goes
  auto text = plat::readFile(h.env.dataRoot() / "Trovane" / "index.json");
  EXPECT_EQ(decodeIndex(*text).size(), 51u);
}

// Runs main-thread tasks and planner jobs, leaving the file jobs waiting.
void runWithoutFileJobs(Harness& h) {
  for (;;) {
    h.env.exec().runPending();
    if (h.jobs.empty()) return;
    Harness::runOne(h.jobs);
  }
}

TEST(Manager, FolderWorkWaitsInFileJobsNotOnTheMainThread) {
  // Key checks and the segment count of a run are file jobs: until they run,
  // the item stays probing and nothing is queued.
  Harness h;
  h.open();
  h.runMain();
  script(h, kA, 3, /*keys=*/1);
  auto a = startPage(h, kA);
  runWithoutFileJobs(h);
  EXPECT_EQ(h.status(a), DLStatus::probing);
  EXPECT_FALSE(h.diskJobs.empty());
  EXPECT_TRUE(h.queue.forItem(a).empty());
  h.settle();
  EXPECT_EQ(h.status(a), DLStatus::downloading);
  EXPECT_EQ(h.queue.forItem(a).at(0).entries.size(), 3u);
  EXPECT_EQ(h.planner.fetchCalls.size(), 1u);  // the key, fetched once
}

TEST(Manager, APauseWhileTheFolderIsCountedWins) {
  Harness h;
  h.open();
  h.runMain();
  script(h, kA, 3);
  auto a = startPage(h, kA);
  runWithoutFileJobs(h);
  ASSERT_FALSE(h.diskJobs.empty());
  h.dm->pause(a);
  h.settle();
  EXPECT_EQ(h.status(a), DLStatus::paused);  // the count's result does not revive the run
  EXPECT_TRUE(h.queue.forItem(a).empty());
}

TEST(Manager, SegmentsReportedWhileTheFolderIsRecountedStillCount) {
  Harness h;
  h.open();
  h.runMain();
  script(h, kA, 4);
  auto a = startPage(h, kA);
  h.settle();
  auto call = h.queue.forItem(a).at(0);
  h.deliver(call, 0, 100);
  h.dm->save();
  h.close();

  // Restart with the item's transfers still live: its folder is recounted.
  h.queue.counts = {{a, 3}};
  h.open();
  h.env.exec().runPending();  // reconcile: the recount waits in the file jobs
  ASSERT_EQ(h.diskJobs.size(), 1u);
  Harness::runOne(h.diskJobs);  // the folder is read: one segment
  // Two more land after the folder was read, before its result is in; one
  // of them is reported twice. (Reports carry the restarted item's generation.)
  auto report = [&](size_t i, std::int64_t size) {
    TransferDesc d = h.desc(call, i);
    d.generation = h.dm->generation(a);
    plat::writeAtomic(h.dm->folder(a) / d.local, std::string(static_cast<size_t>(size), 'x'));
    h.dm->segmentDone(d, size);
  };
  report(1, 200);
  report(2, 300);
  report(2, 300);
  h.runMain();
  EXPECT_EQ(h.get(a).completed, 3);
  EXPECT_EQ(h.get(a).bytes, 600);
  report(3, 400);
  EXPECT_EQ(h.status(a), DLStatus::done);
  EXPECT_EQ(h.get(a).bytes, 1000);
}

}  // namespace
