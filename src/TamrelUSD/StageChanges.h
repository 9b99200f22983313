#ifndef TAMRELUSD_STAGECHANGES_H
#define TAMRELUSD_STAGECHANGES_H
// A count of the changes USD reports of one stage, for what the library
// remembers of a stage between reads (what a prim's ancestors bring, whether
// a location might vary over time): an answer is kept with the count it was
// found at, and is stale once the count has moved. Not installed.

#include <pxr/base/tf/notice.h>
#include <pxr/base/tf/weakBase.h>
#include <pxr/base/tf/weakPtr.h>
#include <pxr/usd/usd/notice.h>
#include <pxr/usd/usd/stage.h>

#include <atomic>

namespace TamrelUSD
{

/// Counts `UsdNotice::ObjectsChanged` of one stage, from its construction
/// until it is destroyed.
class StageChanges : public PXR_NS::TfWeakBase
{
  public:
    explicit StageChanges( const PXR_NS::UsdStagePtr &stage )
        : m_key( PXR_NS::TfNotice::Register( PXR_NS::TfCreateWeakPtr( this ), &StageChanges::changed, stage ) )
    {
    }
    ~StageChanges() { PXR_NS::TfNotice::Revoke( m_key ); }
    StageChanges( const StageChanges & ) = delete;
    StageChanges &operator=( const StageChanges & ) = delete;

    /// How many changes USD has reported so far.
    unsigned generation() const { return m_generation.load( std::memory_order_acquire ); }

  private:
    void changed( const PXR_NS::UsdNotice::ObjectsChanged & )
    {
        m_generation.fetch_add( 1, std::memory_order_acq_rel );
    }

    std::atomic<unsigned> m_generation{ 0 };
    PXR_NS::TfNotice::Key m_key;
};

} // namespace TamrelUSD

#endif // TAMRELUSD_STAGECHANGES_H
