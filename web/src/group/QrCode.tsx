// A standard QR code of a text, drawn as one SVG path of its dark modules.
import qrcode from 'qrcode-generator';
import { useMemo } from 'react';

export interface QrCodeProps {
  text: string;
  size: number;
  /** Quiet zone around the code, in modules. */
  margin: number;
  background: string;
  foreground: string;
  title: string;
}

/** The dark modules of the text's QR code, row by row. */
export function qrMatrix(text: string): boolean[][] {
  const code = qrcode(0, 'M');
  code.addData(text, 'Byte');
  code.make();
  const n = code.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => code.isDark(r, c)));
}

export function QrCode({ text, size, margin, background, foreground, title }: QrCodeProps) {
  const { path, extent } = useMemo(() => {
    const matrix = qrMatrix(text);
    let d = '';
    matrix.forEach((row, r) => row.forEach((dark, c) => {
      if (dark) d += `M${c + margin} ${r + margin}h1v1h-1z`;
    }));
    return { path: d, extent: matrix.length + 2 * margin };
  }, [text, margin]);
  return (
    <svg
      className="group-qr"
      role="img"
      width={size}
      height={size}
      viewBox={`0 0 ${extent} ${extent}`}
      shapeRendering="crispEdges"
      data-text={text}
    >
      <title>{title}</title>
      <rect width={extent} height={extent} fill={background} />
      <path d={path} fill={foreground} />
    </svg>
  );
}
