#ifndef KIV_REF_H
#define KIV_REF_H

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

namespace tarn::kiv {

// The reference-count contract of the framework's shared objects: created
// with a count of 0, wrapped in a Ref at once by their creator (count 1), and
// deleted through the virtual destructor when the last reference goes.
// Counting is lock-free, so references may be taken and dropped on any thread.
class RefCounted {
public:
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    void IncreaseRef() { mRefCount.fetch_add(1, std::memory_order_relaxed); }

    // Not virtual: the deletion goes through the virtual destructor.
    void DecreaseRef()
    {
        // acq_rel: every use of the object by other holders happens before
        // the deletion by the last one.
        if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

    int32_t GetRefCount() const { return mRefCount.load(std::memory_order_relaxed); }

protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

private:
    std::atomic<int32_t> mRefCount{0};
};

// Intrusive reference-counting pointer over a RefCounted object; may be null.
template <typename T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}

    // Takes a reference to p (a fresh object thus gets its count of 1).
    explicit Ref(T* p) : mPtr(p)
    {
        if (mPtr != nullptr) {
            mPtr->IncreaseRef();
        }
    }

    Ref(const Ref& other) : Ref(other.mPtr) {}

    template <typename U>
    Ref(const Ref<U>& other) : Ref(other.Get())
    {
    }

    Ref(Ref&& other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}

    template <typename U>
    Ref(Ref<U>&& other) noexcept : mPtr(other.Release())
    {
    }

    ~Ref()
    {
        if (mPtr != nullptr) {
            mPtr->DecreaseRef();
        }
    }

    // Assigning the pointer already held changes nothing; otherwise the new
    // object gains its reference before the old one loses its own, so
    // assigning an object that only the old one keeps alive is safe.
    Ref& operator=(T* p)
    {
        if (p != mPtr) {
            if (p != nullptr) {
                p->IncreaseRef();
            }
            T* old = std::exchange(mPtr, p);
            if (old != nullptr) {
                old->DecreaseRef();
            }
        }
        return *this;
    }

    Ref& operator=(const Ref& other) { return *this = other.mPtr; }

    template <typename U>
    Ref& operator=(const Ref<U>& other)
    {
        return *this = other.Get();
    }

    Ref& operator=(Ref&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(mPtr, std::exchange(other.mPtr, nullptr));
            if (old != nullptr) {
                old->DecreaseRef();
            }
        }
        return *this;
    }

    Ref& operator=(std::nullptr_t) { return *this = static_cast<T*>(nullptr); }

    T* Get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }

    // Hands the reference over to the caller, who must drop it later with
    // DecreaseRef (or adopt it with Ref::Adopt).
    T* Release() { return std::exchange(mPtr, nullptr); }

    // Takes over a reference the caller already owns, without counting it again.
    static Ref Adopt(T* p)
    {
        Ref ref;
        ref.mPtr = p;
        return ref;
    }

    template <typename U>
    bool operator==(const Ref<U>& other) const
    {
        return mPtr == other.Get();
    }
    bool operator==(std::nullptr_t) const { return mPtr == nullptr; }

private:
    T* mPtr = nullptr;
};

// Creates a T without throwing on memory exhaustion (neither from the
// allocation nor from the constructor's own allocations); null on failure.
template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args)
{
    try {
        return Ref<T>(new (std::nothrow) T(std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        return Ref<T>();
    }
}

// A Ref slot for process-wide singletons: read without a lock while another
// thread publishes into it. Constant-initialised and trivially destructible,
// so no module registers its destruction (a module that registered it would
// run it when unloaded, while other modules still use the object): the owner
// of the slot releases it explicitly, with Store(null).
template <typename T>
class AtomicRef {
public:
    constexpr AtomicRef() = default;
    AtomicRef(const AtomicRef&) = delete;
    AtomicRef& operator=(const AtomicRef&) = delete;

    // A new reference to the published object, or null.
    Ref<T> Load() const
    {
        // The published object stays alive while the slot holds it, so the
        // count can be raised after the load.
        return Ref<T>(mPtr.load(std::memory_order_acquire));
    }

    // Publishes ref: everything written to the object before becomes visible
    // to the thread that loads it. The previous object loses the slot's reference.
    void Store(Ref<T> ref)
    {
        T* old = mPtr.exchange(ref.Release(), std::memory_order_acq_rel);
        if (old != nullptr) {
            old->DecreaseRef();
        }
    }

private:
    std::atomic<T*> mPtr{nullptr};
};

}  // namespace tarn::kiv

#endif
