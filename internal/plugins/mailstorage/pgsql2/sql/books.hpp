// Address books of a domain's users in its main storage database: books with their owner and
// the grants of other users and groups, and the objects (contact cards) of a book with their data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/tx.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/groupware.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// Stores the book and its owner grant together (on the grant's domain); sets book.Id and
// grant.BookId to the new id once both are stored.
Status BooksAddBook(const Context& ctx, pool::Pool& pools, types::Book& book, types::BookAccess& grant);
// Whether `user` owns a book named `name`.
Result<bool> BooksUserBookExist(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                std::string_view user, std::string_view name);
// BooksAddBook and BooksUserBookExist inside a caller's transaction on the main database.
Status BooksAddBookTx(const Context& ctx, common::pgdb::Tx& tx, types::Book& book, types::BookAccess& grant);
Result<bool> BooksUserBookExistTx(const Context& ctx, common::pgdb::Tx& tx, std::string_view user,
                                  std::string_view name);
// The books `user` owns (only book `id` when it is not 0; UpdatedAt is not read), one page, and
// the number of all.
Result<std::pair<std::vector<types::Book>, int64_t>> BooksGetUserBooks(const Context& ctx, pool::Pool& pools,
                                                                       std::string_view domain, std::string_view user,
                                                                       int64_t id, const types::Pagination& page);
// Renames the book.
Status BooksUpdateBook(const Context& ctx, pool::Pool& pools, std::string_view domain, const types::Book& book);
// Deletes the book with its grants, objects and their data.
Status BooksDeleteBook(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t bookId);
// Grants access (on the grant's domain); a grant of the book to the same name on that domain is
// left as it is.
Status BooksAddBookAccess(const Context& ctx, pool::Pool& pools, const types::BookAccess& grant);
// The grants of the book other than its owner's, of users and groups or (isGroup) of one kind,
// one page, and the number of all.
Result<std::pair<std::vector<types::BookAccess>, int64_t>> BooksGetBookAccess(
    const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t bookId, std::optional<bool> isGroup,
    const types::Pagination& page);
// Sets the permissions of the grant named by its book, grantee and kind.
Status BooksUpdateBookAccess(const Context& ctx, pool::Pool& pools, const types::BookAccess& grant);
// Revokes the grant named by its book, grantee and kind.
Status BooksDeleteBookAccess(const Context& ctx, pool::Pool& pools, const types::BookAccess& grant);
// The books that `user` (trimmed and lower-cased) or one of `groups` holds a grant of on
// `domain`, the user's own books included, once each with the permission text that sorts first;
// only book `bookId` when it is not 0. One page, and the number of all.
Result<std::pair<std::vector<types::SharedBook>, int64_t>> BooksGetSharedBooks(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view user,
    const std::vector<std::string>& groups, int64_t bookId, const types::Pagination& page);
// Stores the book's change time.
Status BooksUpdateBookUpdatedAt(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                const types::Book& book);
// Stores the object and its data together; sets object.Id once both are stored.
Status BooksAddBookObjectData(const Context& ctx, pool::Pool& pools, std::string_view user, std::string_view domain,
                              types::BookObjectWithData& object);
// The objects of the book without their data; only the one of `uid` when it is not empty.
Result<std::vector<types::BookObject>> BooksGetBookObjects(const Context& ctx, pool::Pool& pools,
                                                           std::string_view domain, const types::Book& book,
                                                           std::string_view uid);
// The object of `uid` in the book with its data; none when there is no such object with data.
Result<std::optional<types::BookObjectWithData>> BooksGetBookObjectData(const Context& ctx, pool::Pool& pools,
                                                                        std::string_view domain, int64_t bookId,
                                                                        std::string_view uid);
// Replaces the object's data and change time together.
Status BooksUpdateBookObjectData(const Context& ctx, pool::Pool& pools, std::string_view user,
                                 std::string_view domain, const types::BookObjectWithData& object);
// Deletes the object with its data.
Status BooksDeleteBookObject(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t objectId);
// Revokes every grant other than the owner's on the books `user` owns.
Status DeleteAllSharedAccessForUserBooks(const Context& ctx, pool::Pool& pools, std::string_view domain,
                                         std::string_view user);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
