// Dashboard covers: the style of a cover, and a picture made small enough to keep.

// A cover is a colour (#rgb or #rrggbb) or a small picture (a data: URL of an image).
export function coverStyle(cover) {
  if (typeof cover === 'string' && /^#[0-9a-f]{3}([0-9a-f]{3})?$/i.test(cover)) return { background: cover };
  if (typeof cover === 'string' && /^data:image\/(png|jpeg|webp|gif);base64,[A-Za-z0-9+/=]+$/.test(cover)) {
    return { backgroundImage: `url("${cover}")`, backgroundSize: 'cover', backgroundPosition: 'center' };
  }
  return {};
}

// A picture file made small enough to keep in the project row: at most 320 px wide, JPEG.
export function pictureToCover(file) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    const url = URL.createObjectURL(file);
    img.onload = () => {
      const scale = Math.min(1, 320 / img.width, 200 / img.height);
      const c = document.createElement('canvas');
      c.width = Math.max(1, Math.round(img.width * scale));
      c.height = Math.max(1, Math.round(img.height * scale));
      c.getContext('2d').drawImage(img, 0, 0, c.width, c.height);
      URL.revokeObjectURL(url);
      resolve(c.toDataURL('image/jpeg', 0.8));
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('not a picture'));
    };
    img.src = url;
  });
}
