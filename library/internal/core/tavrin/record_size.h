/* The instance size a class record gives: the core, the compression layer
 * and the remote driver make an instance record with calloc and free it
 * with free, and reach it from its common head.  Each check is written
 * once here. */
#ifndef TAVRIN_RECORD_SIZE_H
#define TAVRIN_RECORD_SIZE_H

#include <cstddef>
#include <type_traits>

namespace tavrin {

/* sizeof(Inst), for a record that needs no constructor and no destructor
 * and keeps a standard layout (its head first). */
template <typename Inst>
constexpr size_t tav_instance_size()
{
    static_assert(std::is_trivially_default_constructible_v<Inst> &&
                      std::is_trivially_destructible_v<Inst>,
                  "an instance record is made by calloc and freed by free");
    static_assert(std::is_standard_layout_v<Inst>,
                  "an instance record is reached from its head");
    return sizeof(Inst);
}

/* The same for a record whose first field, named head, is a Head. */
template <typename Inst, typename Head>
constexpr size_t tav_headed_instance_size()
{
    static_assert(std::is_same_v<decltype(Inst::head), Head>,
                  "an instance record begins with its head");
    constexpr size_t size = tav_instance_size<Inst>();
    static_assert(offsetof(Inst, head) == 0, "an instance record begins with its head");
    return size;
}

}  // namespace tavrin

#endif
