/* SPDX-License-Identifier: Apache-2.0 */
/* Geometry math: double-precision 3-vectors, quaternions and column-major 3x3 and 4x4
 * matrices as plain arrays, with optional destinations and text formatting. */
#ifndef VEXA_MATH_H
#define VEXA_MATH_H

#include <vexa/vexa_export.h>

VEXA_BEGIN_DECLS

/*
 * Types. Every object is a plain array of doubles that the caller owns:
 *   vec3  3 doubles: x, y, z.
 *   quat  4 doubles: x, y, z, w (w is the scalar part). The same storage also serves as a
 *         4-vector (mat4_multiplyVec4) and as a viewport x, y, width, height
 *         (vec3_unproject).
 *   mat3  9 doubles, column-major: element (row r, column c) at index 3c + r.
 *   mat4  16 doubles, column-major: element (row r, column c) at index 4c + r; a
 *         translation sits at indices 12, 13, 14.
 *
 * Allocation. Functions documented as "new" allocate a zero-filled object with calloc; the
 * caller releases it with free(). They return null when the allocation fails.
 *
 * Destinations. Where a function takes a dest argument, a null dest means the result
 * replaces the first operand (in place) and that operand is returned, except for the
 * functions documented as "new if dest is null", which then allocate and return a new
 * object. A dest may be the same array as any operand: every input is read before the
 * first element of the result is written. A function returns the object it wrote, or the
 * value it computed.
 *
 * Pointers other than dest must point to arrays of the documented size.
 *
 * Angles are in radians, except the field of view of mat4_perspective (degrees). All
 * arithmetic is double precision. Nothing logs.
 *
 * Thread safety: every function is pure apart from writing its destination (and the
 * allocation of the "new" ones); there is no shared state, so any thread may call any
 * function at any time, as long as no other thread writes the same arrays meanwhile.
 */
typedef double *vec3;
typedef double *quat;
typedef double *mat3;
typedef double *mat4;

/*
 * Text formatting. The *_str functions write their object with sprintf-style "%f"
 * conversions into buf and return the number of characters written (excluding the
 * terminating NUL). They take no buffer size: buf must hold the whole text. A finite
 * double takes at most 317 characters with "%f" (sign, 309 integer digits, point, six
 * decimals), so the sizes below always suffice, terminating NUL included; values of
 * everyday magnitude need only a few dozen characters per element.
 */
#define VEXA_VEC3_STR_MAX 958  /**< "[" + 3 x 317 + 2 x ", " + "]" + NUL */
#define VEXA_QUAT_STR_MAX 1277 /**< "[" + 4 x 317 + 3 x ", " + "]" + NUL */
#define VEXA_MAT3_STR_MAX 2872 /**< "[" + 9 x 317 + 8 x ", " + "]" + NUL */
#define VEXA_MAT4_STR_MAX 5105 /**< "[" + 16 x 317 + 15 x ", " + "]" + NUL */

/* ---------------------------------------------------------------------------------------
 * vec3
 * ------------------------------------------------------------------------------------- */

/** New vec3: a copy of src, or zeros when src is null. Null when allocation fails. */
VEXA_API vec3 vec3_create(vec3 src);

/** Copies src into dest and returns dest (a null dest returns src unchanged). */
VEXA_API vec3 vec3_set(vec3 src, vec3 dest);

/** Component-wise arithmetic: a + b, a - b, a * b (component-wise product), -v and v * s.
 *  A null dest writes into the first operand. Returns the vector written. */
VEXA_API vec3 vec3_add(vec3 a, vec3 b, vec3 dest);
VEXA_API vec3 vec3_subtract(vec3 a, vec3 b, vec3 dest);
VEXA_API vec3 vec3_multiply(vec3 a, vec3 b, vec3 dest);
VEXA_API vec3 vec3_negate(vec3 v, vec3 dest);
VEXA_API vec3 vec3_scale(vec3 v, double s, vec3 dest);

/** Unit vector of v: all zeros when v has length 0, an unchanged copy when its length is
 *  exactly 1, otherwise v divided by its length. A null dest writes into v. Returns the
 *  vector written. */
VEXA_API vec3 vec3_normalize(vec3 v, vec3 dest);

/** Cross product a x b. A null dest writes into a. Returns the vector written. */
VEXA_API vec3 vec3_cross(vec3 a, vec3 b, vec3 dest);

/** Euclidean length of v. */
VEXA_API double vec3_length(vec3 v);

/** Dot product of a and b. */
VEXA_API double vec3_dot(vec3 a, vec3 b);

/** Unit vector of a - b; all zeros when a equals b (or when the difference is too small
 *  for its length to be represented). A null dest writes into a. Returns the vector
 *  written. */
VEXA_API vec3 vec3_direction(vec3 a, vec3 b, vec3 dest);

/** Linear interpolation a + t * (b - a). A null dest writes into a. Returns the vector
 *  written. */
VEXA_API vec3 vec3_lerp(vec3 a, vec3 b, double t, vec3 dest);

/** Distance between a and b: the length of b - a. */
VEXA_API double vec3_dist(vec3 a, vec3 b);

/** Window coordinates to world coordinates. With the viewport vp (x, y, width, height),
 *  the point v = (window x, window y, depth 0..1) becomes the normalised device point
 *  n = ((v.x - vp.x) * 2 / vp.width - 1, (v.y - vp.y) * 2 / vp.height - 1, 2 * v.z - 1, 1);
 *  p = inverse(proj x view) x n, and the result is (p.x / p.w, p.y / p.w, p.z / p.w).
 *  A null dest writes into v. Returns the vector written, or null, with nothing written,
 *  when proj x view is singular or p.w is 0. Allocates nothing. */
VEXA_API vec3 vec3_unproject(vec3 v, mat4 view, mat4 proj, quat viewport, vec3 dest);

/** Writes "[%f, %f, %f]" into buf (at least VEXA_VEC3_STR_MAX bytes for arbitrary values)
 *  and returns the number of characters written. */
VEXA_API int vec3_str(vec3 v, char *buf);

/* ---------------------------------------------------------------------------------------
 * quat
 * ------------------------------------------------------------------------------------- */

/** New quat: a copy of src, or zeros when src is null. Null when allocation fails. */
VEXA_API quat quat_create(quat src);

/** Copies src into dest and returns dest (a null dest returns src unchanged). */
VEXA_API quat quat_set(quat src, quat dest);

/** Sets w = -sqrt(|1 - x^2 - y^2 - z^2|) from the vector part of q. With a dest distinct
 *  from q, x, y and z are copied there first; a null dest writes w into q. Returns the
 *  quaternion written. */
VEXA_API quat quat_calculateW(quat q, quat dest);

/** Four-component dot product of a and b. */
VEXA_API double quat_dot(quat a, quat b);

/** Inverse: (-x, -y, -z, w) divided by quat_dot(q, q). There is no guard: a zero
 *  quaternion yields NaN components. A null dest writes into q. Returns the quaternion
 *  written. */
VEXA_API quat quat_inverse(quat q, quat dest);

/** Conjugate (-x, -y, -z, w). A null dest writes into q. Returns the quaternion written. */
VEXA_API quat quat_conjugate(quat q, quat dest);

/** Four-component length of q. */
VEXA_API double quat_length(quat q);

/** q divided by its length; all zeros when the length is 0. A null dest writes into q.
 *  Returns the quaternion written. */
VEXA_API quat quat_normalize(quat q, quat dest);

/** Hamilton product a * b (b's rotation applied first):
 *    x = ax bw + aw bx + ay bz - az by      y = ay bw + aw by + az bx - ax bz
 *    z = az bw + aw bz + ax by - ay bx      w = aw bw - ax bx - ay by - az bz
 *  A null dest writes into a. Returns the quaternion written. */
VEXA_API quat quat_multiply(quat a, quat b, quat dest);

/** v rotated by q: the vector part of q * (v, 0) * conjugate(q). For a non-unit q the
 *  result is also scaled by |q|^2. A null dest writes into v. Returns the vector
 *  written. */
VEXA_API vec3 quat_multiplyVec3(quat q, vec3 v, vec3 dest);

/** Rotation matrix of q, new if dest is null. With x2 = 2x, y2 = 2y, z2 = 2z, xx = x x2,
 *  xy = x y2, xz = x z2, yy = y y2, yz = y z2, zz = z z2, wx = w x2, wy = w y2, wz = w z2
 *  the elements in storage order are 1 - (yy + zz), xy + wz, xz - wy, xy - wz,
 *  1 - (xx + zz), yz + wx, xz + wy, yz - wx, 1 - (xx + yy). Returns the matrix written, or
 *  null when allocation fails. */
VEXA_API mat3 quat_toMat3(quat q, mat3 dest);

/** The same rotation as quat_toMat3 in the upper-left 3x3 of a mat4, with last row and
 *  column (0, 0, 0, 1); new if dest is null. Returns the matrix written, or null when
 *  allocation fails. */
VEXA_API mat4 quat_toMat4(quat q, mat4 dest);

/** Spherical interpolation from a (t = 0) to b (t = 1). With cos theta = quat_dot(a, b):
 *  if |cos theta| >= 1 the result is a; if sin theta is below 0.001 it is 0.5 a + 0.5 b;
 *  otherwise sin((1 - t) theta) / sin theta * a + sin(t theta) / sin theta * b. No sign
 *  flip toward the shorter arc is made. A null dest writes into a. Returns the quaternion
 *  written. */
VEXA_API quat quat_slerp(quat a, quat b, double t, quat dest);

/** Writes "[%f, %f, %f, %f]" (x, y, z, w) into buf (at least VEXA_QUAT_STR_MAX bytes for
 *  arbitrary values) and returns the number of characters written. */
VEXA_API int quat_str(quat q, char *buf);

/* ---------------------------------------------------------------------------------------
 * mat3
 * ------------------------------------------------------------------------------------- */

/** New mat3: a copy of src, or zeros when src is null. Null when allocation fails. */
VEXA_API mat3 mat3_create(mat3 src);

/** Copies src into dest and returns dest (a null dest returns src unchanged). */
VEXA_API mat3 mat3_set(mat3 src, mat3 dest);

/** Identity, new if dest is null. Returns the matrix written, or null when allocation
 *  fails. */
VEXA_API mat3 mat3_identity(mat3 dest);

/** Transpose; in place when dest is null or equals m. Returns the matrix written. */
VEXA_API mat3 mat3_transpose(mat3 m, mat3 dest);

/** m in the upper-left 3x3 of a mat4, indices 3, 7, 11, 12, 13, 14 zero and 15 one; new if
 *  dest is null. Returns the matrix written, or null when allocation fails. */
VEXA_API mat4 mat3_toMat4(mat3 m, mat4 dest);

/** Inverse of m, written to dest (null: to m). A singular m (determinant exactly 0)
 *  leaves the target unchanged, and the target is still returned: callers that must know
 *  test the determinant themselves. Works the same for row-major matrices, since the
 *  inverse of the transpose is the transpose of the inverse. Allocates nothing. */
VEXA_API mat3 mat3_inverse(mat3 m, mat3 dest);

/** a x b in column-major terms: dest[3c + r] = sum over k of a[3k + r] * b[3c + k] (b
 *  applied first). A null dest writes into a. Returns the matrix written. */
VEXA_API mat3 mat3_multiply(mat3 a, mat3 b, mat3 dest);

/** Writes "[%f, %f, %f, %f, %f, %f, %f, %f, %f]", the nine elements in storage order, into
 *  buf (at least VEXA_MAT3_STR_MAX bytes for arbitrary values) and returns the number of
 *  characters written. */
VEXA_API int mat3_str(mat3 m, char *buf);

/* ---------------------------------------------------------------------------------------
 * mat4
 * ------------------------------------------------------------------------------------- */

/** New mat4: a copy of src, or zeros when src is null. Null when allocation fails. */
VEXA_API mat4 mat4_create(mat4 src);

/** Copies src into dest and returns dest (a null dest returns src unchanged). */
VEXA_API mat4 mat4_set(mat4 src, mat4 dest);

/** Identity, new if dest is null. Returns the matrix written, or null when allocation
 *  fails. */
VEXA_API mat4 mat4_identity(mat4 dest);

/** Transpose; in place when dest is null or equals m. Returns the matrix written. */
VEXA_API mat4 mat4_transpose(mat4 m, mat4 dest);

/** Determinant of m, by full cofactor expansion. */
VEXA_API double mat4_determinant(mat4 m);

/** Inverse of m by 2x2 sub-determinants, written to dest (null: to m). Returns the matrix
 *  written, or null, with nothing written, when the determinant is exactly 0. */
VEXA_API mat4 mat4_inverse(mat4 m, mat4 dest);

/** Rotation part of m: elements 0-11 copied, 12-14 zero, 15 one; new if dest is null.
 *  Returns the matrix written, or null when allocation fails. */
VEXA_API mat4 mat4_toRotationMat(mat4 m, mat4 dest);

/** The upper-left 3x3 of m as a mat3; new if dest is null. Returns the matrix written, or
 *  null when allocation fails. */
VEXA_API mat3 mat4_toMat3(mat4 m, mat3 dest);

/** Inverse of the upper-left 3x3 of m as a mat3; new if dest is null. Returns the matrix
 *  written; null, with nothing written or allocated, when that 3x3 has determinant
 *  exactly 0; null when allocation fails. */
VEXA_API mat3 mat4_toInverseMat3(mat4 m, mat3 dest);

/** a x b in column-major terms (b applied first). A null dest writes into a. Returns the
 *  matrix written. */
VEXA_API mat4 mat4_multiply(mat4 a, mat4 b, mat4 dest);

/** The first three components of m x (v.x, v.y, v.z, 1): v transformed as a point. A null
 *  dest writes into v. Returns the vector written. */
VEXA_API vec3 mat4_multiplyVec3(mat4 m, vec3 v, vec3 dest);

/** m x v for the 4-vector v (quat storage). A null dest writes into v. Returns the vector
 *  written. */
VEXA_API quat mat4_multiplyVec4(mat4 m, quat v, quat dest);

/** m x translation(v): column 3 becomes m x (v.x, v.y, v.z, 1), columns 0-2 are copied
 *  when dest differs from m. A null dest writes into m. Returns the matrix written. */
VEXA_API mat4 mat4_translate(mat4 m, vec3 v, mat4 dest);

/** m x scaling(v): columns 0, 1, 2 multiplied by v.x, v.y, v.z, column 3 copied. A null
 *  dest writes into m. Returns the matrix written. */
VEXA_API mat4 mat4_scale(mat4 m, vec3 v, mat4 dest);

/** m x rotation by angle about axis (normalised first unless its length is exactly 1);
 *  the translation column is copied when dest differs from m. A null dest writes into m.
 *  Returns the matrix written, or null, with nothing written, when the axis has length
 *  0. */
VEXA_API mat4 mat4_rotate(mat4 m, double angle, vec3 axis, mat4 dest);

/** m x rotation by angle about the x, y or z axis. With sn = sin(angle), cs = cos(angle):
 *    rotateX: col1, col2 become col1 cs + col2 sn and col2 cs - col1 sn
 *    rotateY: col0, col2 become col0 cs - col2 sn and col0 sn + col2 cs
 *    rotateZ: col0, col1 become col0 cs + col1 sn and col1 cs - col0 sn
 *  The other columns are copied when dest differs from m. A null dest writes into m.
 *  Returns the matrix written. */
VEXA_API mat4 mat4_rotateX(mat4 m, double angle, mat4 dest);
VEXA_API mat4 mat4_rotateY(mat4 m, double angle, mat4 dest);
VEXA_API mat4 mat4_rotateZ(mat4 m, double angle, mat4 dest);

/** Perspective frustum, new if dest is null. With rl = right - left, tb = top - bottom,
 *  fn = far - near: index 0 = 2 near / rl, 5 = 2 near / tb, 8 = (right + left) / rl,
 *  9 = (top + bottom) / tb, 10 = -(far + near) / fn, 11 = -1, 14 = -2 far near / fn, all
 *  others 0 (15 included). Returns the matrix written, or null when allocation fails. */
VEXA_API mat4 mat4_frustum(double left, double right, double bottom, double top, double near,
                           double far, mat4 dest);

/** Perspective projection with vertical field of view fovy in degrees: top = near *
 *  tan(fovy * pi / 360), right = top * aspect, then mat4_frustum(-right, right, -top, top,
 *  near, far, dest). New if dest is null. Returns the matrix written, or null when
 *  allocation fails. */
VEXA_API mat4 mat4_perspective(double fovy, double aspect, double near, double far, mat4 dest);

/** Orthographic projection, new if dest is null: index 0 = 2 / rl, 5 = 2 / tb,
 *  10 = -2 / fn, 12 = -(left + right) / rl, 13 = -(top + bottom) / tb,
 *  14 = -(far + near) / fn, 15 = 1, others 0 (rl, tb, fn as for mat4_frustum). Returns the
 *  matrix written, or null when allocation fails. */
VEXA_API mat4 mat4_ortho(double left, double right, double bottom, double top, double near,
                         double far, mat4 dest);

/** Viewing matrix of a camera at eye looking at center with up direction up; new if dest
 *  is null. The identity when eye equals center. Otherwise z = unit(eye - center),
 *  x = unit(up x z), y = unit(z x x), each all zeros when its length is 0; the rows of the
 *  upper-left 3x3 are x, y, z, column 3 is (-x.eye, -y.eye, -z.eye, 1) and 3, 7, 11 are
 *  zero, so that eye maps to the origin. Returns the matrix written, or null when
 *  allocation fails. */
VEXA_API mat4 mat4_lookAt(vec3 eye, vec3 center, vec3 up, mat4 dest);

/** Rotation of q (as quat_toMat3) in the upper-left 3x3, translation v at 12-14, 15 one,
 *  3, 7, 11 zero; new if dest is null. Returns the matrix written, or null when allocation
 *  fails. */
VEXA_API mat4 mat4_fromRotationTranslation(quat q, vec3 v, mat4 dest);

/** Writes "[%f, ..., %f]", the sixteen elements in storage order separated by ", ", into
 *  buf (at least VEXA_MAT4_STR_MAX bytes for arbitrary values) and returns the number of
 *  characters written. */
VEXA_API int mat4_str(mat4 m, char *buf);

VEXA_END_DECLS

#endif /* VEXA_MATH_H */
