// A custom agent's picture: checked, decoded and drawn anew as a 128 × 128
// PNG, so only pixels we encoded ourselves reach the configuration.

export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'] as const;
export const MAX_IMAGE_BYTES = 2 * 1024 * 1024;
export const ICON_SIDE = 128;
export const IMAGE_REFUSED = 'Choose a PNG, JPEG or WebP image under 2 MB.';
export const IMAGE_UNREADABLE = 'Could not read the image.';

/** The refusal text for a file we do not take, or null. */
export function checkImageFile(file: Pick<File, 'type' | 'size'>): string | null {
  return (IMAGE_TYPES as readonly string[]).includes(file.type) && file.size <= MAX_IMAGE_BYTES ? null : IMAGE_REFUSED;
}

/** The largest centred square of a width × height image. */
export function centredSquare(width: number, height: number): { sx: number; sy: number; side: number } {
  const side = Math.min(width, height);
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side };
}

/** Decodes the file and returns the PNG data URL of its centred square at 128 × 128. */
export async function iconFromFile(file: Blob): Promise<string> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(IMAGE_UNREADABLE);
  }
  try {
    if (bitmap.width === 0 || bitmap.height === 0) throw new Error(IMAGE_UNREADABLE);
    const canvas = document.createElement('canvas');
    canvas.width = ICON_SIDE;
    canvas.height = ICON_SIDE;
    const context = canvas.getContext('2d');
    if (!context) throw new Error(IMAGE_UNREADABLE);
    const { sx, sy, side } = centredSquare(bitmap.width, bitmap.height);
    context.imageSmoothingQuality = 'high';
    context.drawImage(bitmap, sx, sy, side, side, 0, 0, ICON_SIDE, ICON_SIDE);
    const url = canvas.toDataURL('image/png');
    if (!url.startsWith('data:image/png;base64,')) throw new Error(IMAGE_UNREADABLE);
    return url;
  } finally {
    bitmap.close();
  }
}
