// Address books against a real main storage database: books with their owner grants, the
// grants of users and groups and the books they reach, and the objects of a book with their data.
#include "internal/plugins/mailstorage/pgsql2/sql/books.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/sql/sql_fixture_test.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {
namespace {

using common::timeutil::Time;

// Fields that are not passed keep their defaults, so calls that only need to name a book can pass
// bookWith(id) with an empty name and a default time.
types::Book bookWith(int64_t id, std::string name = "", Time updatedAt = {}) {
  types::Book b;
  b.Id = id;
  b.Name = std::move(name);
  b.UpdatedAt = updatedAt;
  return b;
}

// The tests write through the functions under test and then read the tables directly with SQL, so
// a mistake shared by a write and its matching read still shows up. Addresses and grants are given
// on kDomain unless a test passes another domain.
class BooksTest : public StorageSQLTest {
protected:
  // A book of `owner` on example.org; its id.
  int64_t addBook(std::string name, std::string owner) {
    // Book and grant both go in with id 0. The insert has to fill in the new id on both of them,
    // which the comparison after the call checks.
    types::Book book = bookWith(0, std::move(name));
    types::BookAccess grant{.BookId = 0, .Domain = std::string(kDomain), .AccessTo = std::move(owner),
                            .IsOwner = true, .Permissions = "owner", .IsGroup = false};
    auto st = BooksAddBook(ctx, *pools, book, grant);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(book.Id, grant.BookId);
    return book.Id;
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here ends
  // only this helper: the calling test is marked failed but runs on.
  void grant(int64_t book, std::string to, std::string permissions, bool isGroup,
             std::string_view domain = kDomain) {
    auto st = BooksAddBookAccess(ctx, *pools, {.BookId = book, .Domain = std::string(domain), .AccessTo = std::move(to), .IsOwner = false,
                                               .Permissions = std::move(permissions), .IsGroup = isGroup});
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Grants of the book as "grantee permissions kind", sorted.
  std::vector<std::string> grantsOf(int64_t book) {
    // The row is flattened into one text column so that a test can compare whole lists. The case
    // looks at is_owner first, so an owner row reads "owner" whatever its is_group holds. There is
    // no filter on the domain, so grants of every domain on this book are listed.
    auto rows = mainPool->Query(ctx,
                                "select access_to || ' ' || permissions || ' ' || "
                                "case when is_owner then 'owner' when is_group then 'group' else 'user' end "
                                "from books_books_access where book_id = $1 order by 1",
                                {book});
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form. The check below then keeps a failed query from being dereferenced and yields an empty
    // list.
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto row : *rows) out.push_back(row.At<std::string>(0).value());
    }
    return out;
  }
};

TEST_F(BooksTest, ABookIsStoredWithItsOwnerAndListedForHim) {
  const int64_t work = addBook("Work", "alice@example.org");
  // This name and the next are a pair. Taken as a raw LIKE pattern, "50%_x" also matches "5000x"
  // (% takes one 0, _ the other), so a search that finds only this book proves that the wildcards
  // are matched literally.
  const int64_t pct = addBook("50%_x", "alice@example.org");
  const int64_t other = addBook("5000x", "alice@example.org");
  // A second book called "Work" shows that a name may repeat between owners, and gives the cases
  // below an id that exists but is not Alice's.
  const int64_t bobs = addBook("Work", "bob@example.org");
  ASSERT_GT(work, 0);
  EXPECT_EQ(grantsOf(work), (std::vector<std::string>{"alice@example.org owner owner"}));
  EXPECT_EQ(one("select is_group from books_books_access where book_id = " + std::to_string(work)), "f");

  EXPECT_TRUE(BooksUserBookExist(ctx, *pools, kDomain, "alice@example.org", "Work").value());
  EXPECT_FALSE(BooksUserBookExist(ctx, *pools, kDomain, "alice@example.org", "Home").value());

  struct Case {
    int64_t id;
    types::Pagination page;
    std::vector<int64_t> want;  // sorted
    int64_t total;
  };
  // Id 0 selects all of the owner's books, any other id just that one. Asking for Bob's book as
  // Alice gives an empty list and not an error, "WOR" finds "Work" regardless of case, and the
  // last case asks for page 2 with two books a page.
  const std::vector<Case> cases = {
      {0, {}, {work, pct, other}, 3},
      {work, {}, {work}, 1},
      {bobs, {}, {}, 0},
      {0, searchFor("50%_x"), {pct}, 1},
      {0, searchFor("WOR"), {work}, 1},
      {0, pageOf(2, 2), {0}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "|" + c.page.Search);
    auto got = BooksGetUserBooks(ctx, *pools, kDomain, "alice@example.org", c.id, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    // The total counts every match, not the rows of the page: the paged case returns one book but
    // still reports 3.
    EXPECT_EQ(got->second, c.total);
    std::vector<int64_t> ids;
    for (const auto& b : got->first) {
      ids.push_back(b.Id);
      EXPECT_FALSE(b.Name.empty());
    }
    // Sorted here so that the comparison does not depend on the order in which the rows come back.
    std::sort(ids.begin(), ids.end());
    // {0} is a marker, not an expected id, since real ids are above 0. Which book lands on the
    // second page depends on the listing order, so only the count is checked: 3 books less the 2
    // of page one leave 1.
    if (c.want == std::vector<int64_t>{0}) {
      EXPECT_EQ(ids.size(), 1u);  // the last page of two
    } else {
      EXPECT_EQ(ids, c.want);
    }
  }

  // Two separate updates on the same book: the first carries a default time, the second an empty
  // name. The query after them still finds "Office" together with the stamp, so the time update
  // leaves the name alone.
  ASSERT_TRUE(BooksUpdateBook(ctx, *pools, kDomain, bookWith(work, "Office")));
  const Time stamp = Time::ParseRFC3339("2026-12-17T09:30:15.123456Z").value();
  ASSERT_TRUE(BooksUpdateBookUpdatedAt(ctx, *pools, kDomain, bookWith(work, "", stamp)));
  // Both sides are whole microseconds since the epoch, which avoids comparing formatted times. The
  // fraction .123456 is 123456000 nanoseconds, and divided by 1000 it adds 123456.
  EXPECT_EQ(one("select name || ' ' || (extract(epoch from updated_at) * 1000000)::bigint from books_books where id = " +
                std::to_string(work)),
            "Office " + std::to_string(stamp.Unix() * 1000000 + stamp.Nanosecond() / 1000));

  // The book gets a second grant and an object with data before it is deleted, so that the zero
  // counts below show rows that were really removed.
  grant(work, "bob@example.org", "read", false);
  types::BookObjectWithData card{{.Id = 0, .Uid = "u1", .UpdatedAt = stamp, .BookId = work}, "{}"};
  ASSERT_TRUE(BooksAddBookObjectData(ctx, *pools, "alice@example.org", kDomain, card));
  ASSERT_TRUE(BooksDeleteBook(ctx, *pools, kDomain, work));
  EXPECT_EQ(one("select count(*) from books_books_access where book_id = " + std::to_string(work)), "0");
  // Counting the whole table is enough here, because the card above is the only object this test
  // stores.
  EXPECT_EQ(one("select count(*) from books_objects"), "0");
  EXPECT_EQ(one("select count(*) from books_objects_data"), "0");
}

TEST_F(BooksTest, GrantsAreStoredOnceAndListedWithoutTheOwner) {
  const int64_t book = addBook("Work", "alice@example.org");
  grant(book, "bob@example.org", "read", false);
  // This call has to succeed although nothing is stored, since grant asserts the status. Neither
  // the permission nor the kind of the first grant may change, so Bob stays "read user" in the
  // list below.
  grant(book, "bob@example.org", "write", true);  // the name already holds a grant: left as it is
  grant(book, "sales", "write", true);
  grant(book, "team_1", "read", true);
  grant(book, "teamx1", "read", true);
  EXPECT_EQ(grantsOf(book), (std::vector<std::string>{"alice@example.org owner owner", "bob@example.org read user",
                                                      "sales write group", "team_1 read group", "teamx1 read group"}));

  struct Case {
    std::optional<bool> isGroup;
    types::Pagination page;
    std::vector<std::string> want;  // sorted
    int64_t total;
  };
  // No value for isGroup means both kinds. Five grants are stored but the total is 4, because the
  // owner's is left out. "M_1" must find team_1 in any case but not teamx1, which an unescaped _
  // would match. Searching users for "sales" finds nothing, because that name is a group: kind and
  // search apply together.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {"bob@example.org", "sales", "team_1", "teamx1"}, 4},
      {true, {}, {"sales", "team_1", "teamx1"}, 3},
      {false, {}, {"bob@example.org"}, 1},
      {std::nullopt, searchFor("M_1"), {"team_1"}, 1},
      {false, searchFor("sales"), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.Search);
    auto got = BooksGetBookAccess(ctx, *pools, kDomain, book, c.isGroup, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, c.total);
    std::vector<std::string> names;
    for (const auto& g : got->first) {
      EXPECT_EQ(g.BookId, book);
      EXPECT_EQ(g.Domain, kDomain);
      EXPECT_FALSE(g.IsOwner);
      names.push_back(g.AccessTo);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }

  // The change from write to read is checked by the last comparison of the test, where sales
  // appears as "read".
  ASSERT_TRUE(BooksUpdateBookAccess(ctx, *pools, {.BookId = book, .Domain = std::string(kDomain), .AccessTo = "sales", .IsOwner = false,
                                                  .Permissions = "read", .IsGroup = true}));
  // Kind must match: a user grant of that name is not a group grant.
  ASSERT_TRUE(BooksDeleteBookAccess(ctx, *pools, {.BookId = book, .Domain = std::string(kDomain),
                                                  .AccessTo = "bob@example.org", .IsOwner = false, .Permissions = "", .IsGroup = true}));
  // Here name and kind both match, so the grant goes. Together with the call before it, this shows
  // that a deletion succeeds whether or not it finds a row.
  ASSERT_TRUE(BooksDeleteBookAccess(ctx, *pools, {.BookId = book, .Domain = std::string(kDomain), .AccessTo = "teamx1",
                                                  .IsOwner = false, .Permissions = "", .IsGroup = true}));
  EXPECT_EQ(grantsOf(book), (std::vector<std::string>{"alice@example.org owner owner", "bob@example.org read user",
                                                      "sales read group", "team_1 read group"}));
}

TEST_F(BooksTest, SharedBooksComeOncePerBookWithTheFirstPermissionAndTheOwnersStatus) {
  exec("insert into mailboxes (email, domain, prefix, archived) values "
       "('alice@example.org', 'example.org', 'a', false), ('arch@example.org', 'example.org', 'b', true), "
       "('bob@example.org', 'example.org', 'c', false)");
  const int64_t alices = addBook("Alice 50%_x", "alice@example.org");
  const int64_t archs = addBook("Archived", "arch@example.org");
  const int64_t gones = addBook("Gone", "gone@example.org");
  const int64_t bobs = addBook("Bob's own", "bob@example.org");
  const int64_t hidden = addBook("Alice 5000x", "alice@example.org");
  // Bob reaches this book in two ways, by his own write grant and by the read grant of the group
  // sales, so it tests that a book with several matching grants is listed once.
  grant(alices, "bob@example.org", "write", false);
  grant(alices, "sales", "read", true);
  grant(archs, "hr", "write", true);
  grant(gones, "bob@example.org", "read", false);
  grant(hidden, "bob@example.org", "read", false, kOtherDomain);  // a grant on another domain

  struct Case {
    std::vector<std::string> groups;
    int64_t bookId;
    types::Pagination page;
    std::vector<std::string> want;  // "id name owner permissions status", sorted
    int64_t total;
  };
  // An empty owner status leaves a trailing space, which is why some expected rows end in one.
  auto row = [](int64_t id, std::string rest) { return std::to_string(id) + " " + rest; };
  // Alice's book shows "write" while only Bob's own grant counts, and "read" as soon as sales is
  // passed too, still as a single row. The id and the search apply together, so "gone" with the id
  // of the archived book finds nothing. The last case asks directly for the book granted on the
  // other domain and gets none.
  const std::vector<Case> cases = {
      {{},
       0,
       {},
       {row(alices, "Alice 50%_x alice@example.org write "), row(gones, "Gone gone@example.org read deleted"),
        row(bobs, "Bob's own bob@example.org owner ")},
       3},
      {{"sales", "hr"},
       0,
       {},
       {row(alices, "Alice 50%_x alice@example.org read "), row(archs, "Archived arch@example.org write archived"),
        row(gones, "Gone gone@example.org read deleted"), row(bobs, "Bob's own bob@example.org owner ")},
       4},
      {{"sales", "hr"}, 0, searchFor("50%_x"), {row(alices, "Alice 50%_x alice@example.org read ")}, 1},
      {{"sales", "hr"}, archs, searchFor("arch"), {row(archs, "Archived arch@example.org write archived")}, 1},
      {{"sales", "hr"}, archs, searchFor("gone"), {}, 0},
      {{}, hidden, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.groups.size()) + "|" + std::to_string(c.bookId) + "|" + c.page.Search);
    auto got = BooksGetSharedBooks(ctx, *pools, kDomain, "  Bob@Example.ORG ", c.groups, c.bookId, c.page);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, c.total);
    std::vector<std::string> rows;
    for (const auto& b : got->first) {
      rows.push_back(row(b.Id, b.Name + " " + b.Owner + " " + b.Permissions + " " + b.OwnerStatus));
    }
    // Rows start with the id as text, so their sorted order need not be the numeric one. Both
    // sides are sorted the same way to make them comparable.
    std::sort(rows.begin(), rows.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows, want);
  }

  // Four books at three a page leave one for page 2, while the total stays 4.
  auto page = BooksGetSharedBooks(ctx, *pools, kDomain, "bob@example.org", {"sales", "hr"}, 0,
                                  pageOf(2, 3));
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->second, 4);
  EXPECT_EQ(page->first.size(), 1u);

  // Revoking every grant on Alice's books keeps her owner grants and the grants on others' books.
  ASSERT_TRUE(DeleteAllSharedAccessForUserBooks(ctx, *pools, kDomain, "alice@example.org"));
  EXPECT_EQ(grantsOf(alices), (std::vector<std::string>{"alice@example.org owner owner"}));
  // grantsOf does not filter by domain, so this also requires that the grant Bob was given on the
  // other domain is not in the table.
  EXPECT_EQ(grantsOf(hidden), (std::vector<std::string>{"alice@example.org owner owner"}));
  EXPECT_EQ(grantsOf(archs), (std::vector<std::string>{"arch@example.org owner owner", "hr write group"}));
  EXPECT_EQ(grantsOf(gones), (std::vector<std::string>{"bob@example.org read user", "gone@example.org owner owner"}));
}

TEST_F(BooksTest, ObjectsAreStoredWithTheirDataAndFoundByBookAndUid) {
  const int64_t book = addBook("Work", "alice@example.org");
  const int64_t other = addBook("Home", "alice@example.org");
  const Time t1 = Time::ParseRFC3339("2026-01-02T03:04:05Z").value();
  const Time t2 = Time::ParseRFC3339("2026-06-07T08:09:10.5Z").value();
  // The inner braces fill the object's own fields and the last value is its data. Id starts at 0
  // and is set by the insert, and the later update and deletion rely on it.
  types::BookObjectWithData card{{.Id = 0, .Uid = "card-1", .UpdatedAt = t1, .BookId = book}, R"({"fn": "Bob"})"};
  ASSERT_TRUE(BooksAddBookObjectData(ctx, *pools, "alice@example.org", kDomain, card));
  ASSERT_GT(card.Id, 0);
  types::BookObjectWithData second{{.Id = 0, .Uid = "card-2", .UpdatedAt = t1, .BookId = book}, "{}"};
  ASSERT_TRUE(BooksAddBookObjectData(ctx, *pools, "alice@example.org", kDomain, second));
  types::BookObjectWithData elsewhere{{.Id = 0, .Uid = "card-3", .UpdatedAt = t1, .BookId = other}, "{}"};
  ASSERT_TRUE(BooksAddBookObjectData(ctx, *pools, "alice@example.org", kDomain, elsewhere));
  // A second object of the same UID in one book fails whole: no data row is left behind.
  types::BookObjectWithData twin{{.Id = 0, .Uid = "card-1", .UpdatedAt = t1, .BookId = book}, "{}"};
  EXPECT_FALSE(BooksAddBookObjectData(ctx, *pools, "alice@example.org", kDomain, twin));
  // The failed insert must not hand out an id, and the three data rows counted next are those of
  // card, second and elsewhere.
  EXPECT_EQ(twin.Id, 0);
  EXPECT_EQ(one("select count(*) from books_objects_data"), "3");

  // An empty uid lists the whole book: two of the three stored objects, as card-3 lies in the
  // other book.
  auto all = BooksGetBookObjects(ctx, *pools, kDomain, bookWith(book), "");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  auto byUid = BooksGetBookObjects(ctx, *pools, kDomain, bookWith(book), "card-1");
  ASSERT_TRUE(byUid) << byUid.error().Message();
  ASSERT_EQ(byUid->size(), 1u);
  EXPECT_EQ((*byUid)[0].Id, card.Id);
  EXPECT_EQ((*byUid)[0].BookId, book);
  EXPECT_TRUE((*byUid)[0].UpdatedAt == t1);
  // card-3 does exist, but in the other book, so an empty list shows that the uid is looked up
  // within the given book only.
  EXPECT_TRUE(BooksGetBookObjects(ctx, *pools, kDomain, bookWith(book), "card-3")->empty());

  // There are two layers to check: the outer result tells whether the query worked, the inner
  // optional whether an object was found. A missing object is a success without a value.
  auto data = BooksGetBookObjectData(ctx, *pools, kDomain, book, "card-1");
  ASSERT_TRUE(data) << data.error().Message();
  ASSERT_TRUE(data->has_value());
  EXPECT_EQ((*data)->Data, R"({"fn": "Bob"})");
  EXPECT_EQ((*data)->Uid, "card-1");
  EXPECT_FALSE(BooksGetBookObjectData(ctx, *pools, kDomain, book, "card-3")->has_value());

  // The card still carries the id from its insert. Data and time both change, so the read below
  // can tell that each of them was written.
  card.Data = R"({"fn": "Robert"})";
  card.UpdatedAt = t2;
  ASSERT_TRUE(BooksUpdateBookObjectData(ctx, *pools, "alice@example.org", kDomain, card));
  data = BooksGetBookObjectData(ctx, *pools, kDomain, book, "card-1");
  ASSERT_TRUE(data && data->has_value());
  EXPECT_EQ((*data)->Data, R"({"fn": "Robert"})");
  EXPECT_TRUE((*data)->UpdatedAt == t2);

  // The data row is looked up directly by object id as well, because a lookup by uid would also
  // come back empty if only the object row were gone.
  ASSERT_TRUE(BooksDeleteBookObject(ctx, *pools, kDomain, card.Id));
  EXPECT_FALSE(BooksGetBookObjectData(ctx, *pools, kDomain, book, "card-1")->has_value());
  EXPECT_EQ(one("select count(*) from books_objects_data where object_id = " + std::to_string(card.Id)), "0");
}

}  // namespace
}  // namespace vesk::plugins::mailstorage::pgsql2::sql
