// The substitute driver's answer to one register request.
#pragma once

#include "da2vidu/da2vidu.hpp"

/// Carries out `code` (DE2_REG_READ or DE2_REG_WRITE) on `request` against
/// the register file `fd`, as the board driver would: a read fills
/// request->value, a write stores it. Returns 0, or the negative errno the
/// request fails with: -EINVAL for an address that is not a multiple of 4 or
/// a code that is neither, -EPERM for a write into the identification block
/// (kept read-only, so that only de2drv's own options change it), -EIO when
/// the register file cannot be read or written.
int answer_register_request(int fd, unsigned long code, de2_reg_request *request);
