#include "batch_import/review_store.hpp"

namespace tessary::batch_import {

std::shared_ptr<ReviewStore> new_review_store() { return std::make_shared<ReviewStore>(); }

}  // namespace tessary::batch_import
