/*
 * Creates a default-constructed Dto holding the alternative at a runtime index by folding over
 * every variant index; an index past the end throws std::out_of_range.
 */
#include "api/dtos.hpp"

#include <stdexcept>

namespace vantaro::control_unit {

namespace {
template <std::size_t... I>
Dto make_alternative(std::size_t index, std::index_sequence<I...>) {
    Dto dto;
    // The || fold stops at the first match, so only one alternative is emplaced; index 2 emplaces
    // alternative 2.
    const bool found = ((index == I ? (dto.emplace<I>(), true) : false) || ...);
    if (!found) throw std::out_of_range("No data-transfer class at this index");
    return dto;
}
}  // namespace

Dto make_dto(DtoType type) {
    return make_alternative(type.index, std::make_index_sequence<std::variant_size_v<Dto>>());
}

}  // namespace vantaro::control_unit
