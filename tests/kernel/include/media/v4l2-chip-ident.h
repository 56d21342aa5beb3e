/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Host stand-in: chip identifiers for VIDIOC_DBG_G_CHIP_IDENT. A real tree
 * lists every known chip here; drivers of chips not listed define their
 * own identifier.
 */
#ifndef V4L2_CHIP_IDENT_H_
#define V4L2_CHIP_IDENT_H_

enum {
	/* general idents */
	V4L2_IDENT_NONE      = 0,	/* not a chip: no answer yet */
	V4L2_IDENT_AMBIGUOUS = 1,	/* more than one chip answered */
	V4L2_IDENT_UNKNOWN   = 2,	/* a chip without an identifier */
};

#endif /* V4L2_CHIP_IDENT_H_ */
