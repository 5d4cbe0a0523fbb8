// Reading what the page drew, inside the page: the last picture's header
// and columns, and where on the canvas a plot's values lie.
export async function lastPicture(page) {
  return page.evaluate(() => {
    const v = window.vornView;
    if (!v.lastDrawn) return null;
    const { header, values } = v.lastDrawn;
    return { header, values: Array.from(values), drawn: v.drawn };
  });
}

// x in CSS pixels of the plot area for x values `xs`, in plot `index`.
export async function pixelsOf(page, xs, index = 0) {
  return page.evaluate((xs, index) => {
    const u = window.vornView.plots[index];
    return xs.map((x) => u.valToPos(x, "x"));
  }, xs, index);
}

// Per column the minimum and the maximum of channel `c`.
export function channelColumns(picture, c) {
  const n = picture.header.columns;
  const base = 2 * c * n;
  return { lo: picture.values.slice(base, base + n), hi: picture.values.slice(base + n, base + 2 * n) };
}

export async function setControl(page, id, value) {
  await page.evaluate((id, value) => {
    const element = document.getElementById(id);
    element.value = String(value);
    element.dispatchEvent(new Event("change"));
    element.dispatchEvent(new Event("input"));
  }, id, value);
}

// The share of the pixels of canvas column x (CSS pixels in the plot area
// of plot `index`) that have the shading's colour (the canvas is transparent,
// the page's white lies under it; a red channel's band, a little darker, is
// not the shading).
export async function shadedShare(page, x, index = 0) {
  return page.evaluate((x, index) => {
    const u = window.vornView.plots[index];
    const ratio = devicePixelRatio;
    const left = Math.round(u.bbox.left + x * ratio);
    const pixels = u.ctx.getImageData(left, u.bbox.top, 1, u.bbox.height).data;
    let shaded = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      const [r, g, b, a] = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]];
      if (r > 220 && g < 100 && b < 100 && a > 40 && a < 110) shaded++;
    }
    return shaded / (pixels.length / 4);
  }, x, index);
}
