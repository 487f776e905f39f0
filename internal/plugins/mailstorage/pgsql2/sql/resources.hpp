// Bookable resources of a mail domain (categories, offices, resources) and its users' free-time
// sharing, on the domain's main storage database. Updates, deletions and reads by id keep to the
// domain: another domain's id acts as unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.hpp"
#include "internal/types/groupware.hpp"
#include "internal/types/tasks.hpp"

namespace vesk::plugins::mailstorage::pgsql2::sql {

// One page of the domain's categories, newest first, searched by name; the number of all matches.
Result<std::pair<std::vector<types::Category>, int64_t>> GetResourcesCategories(const Context& ctx, pool::Pool& pools,
                                                                                std::string_view domain,
                                                                                const types::Pagination& page);
// Inserts the category on the main database of its Domain (`domain` is not used); Id is not read.
Status CreateResourcesCategory(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::Category& cat);
Status UpdateResourcesCategory(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::Category& cat);
// The category with its resources.
Status DeleteResourcesCategory(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t catId);

Result<std::pair<std::vector<types::Office>, int64_t>> GetResourcesOffices(const Context& ctx, pool::Pool& pools,
                                                                           std::string_view domain,
                                                                           const types::Pagination& page);
// The domain's office of that id; none is the traced no-rows error.
Result<types::Office> GetResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t id);
// As CreateResourcesCategory.
Status CreateResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain,
                             const types::Office& office);
Status UpdateResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain,
                             const types::Office& office);
// The office with its resources; resources without an office stay.
Status DeleteResourcesOffice(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t officeId);

// One page of the domain's resources, newest first, filtered by name, category, office and ids
// (none of these given: no filter); the number of all matches.
Result<std::pair<std::vector<types::Resource>, int64_t>> GetResourcesResources(
    const Context& ctx, pool::Pool& pools, std::string_view domain, std::optional<int64_t> categoryId,
    std::optional<int64_t> officeId, std::span<const int64_t> ids, const types::Pagination& page);
// Inserts the resource on the main database of its Domain and fills its Id.
Status CreateResourcesResource(const Context& ctx, pool::Pool& pools, std::string_view domain, types::Resource& res);
Status UpdateResourcesResource(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::Resource& res);
Status DeleteResourcesResource(const Context& ctx, pool::Pool& pools, std::string_view domain, int64_t resId);

// The domain's free-time sharing of the address or of the token (exactly one of them given, else
// an error); none without error.
Result<std::optional<types::ShareFreeTimeData>> GetShareFreeTimeData(const Context& ctx, pool::Pool& pools,
                                                                     std::string_view domain,
                                                                     std::optional<std::string_view> email,
                                                                     std::optional<std::string_view> token);
// Inserts the record, or replaces everything but the address of the record of its (Domain, Email).
Status UpdateShareFreeTimeData(const Context& ctx, pool::Pool& pools, std::string_view domain,
                               const types::ShareFreeTimeData& data);
Status DeleteShareFreeTime(const Context& ctx, pool::Pool& pools, std::string_view domain, std::string_view email);

}  // namespace vesk::plugins::mailstorage::pgsql2::sql
