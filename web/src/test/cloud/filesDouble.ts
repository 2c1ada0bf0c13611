/// <reference types="node" />
// Stands in for the native file commands in interface tests: real SHA-256
// of real files, a real streamed PUT with progress, a real download with the
// checksum checked. Only the bridge is left out.
import { createHash } from 'node:crypto';
import { createReadStream, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { join } from 'node:path';
import type { FileDigest, UploadProgress } from '../../services/records/files';
import type { DownloadRequest } from '../../cloud/files';
import { onItsWay } from './virtualTime';

export const double = {
  desktop: true,
  /** Every upload and download the double ran: kind, url, headers, and the size a download was given. */
  transfers: [] as { kind: 'upload' | 'download'; url: string; headers: Record<string, string>; sizeBytes?: number }[],
};

export function cloudFilesAvailable(): boolean {
  return double.desktop;
}

export function fileDigest(path: string): Promise<FileDigest> {
  return onItsWay(async () => {
    const hash = createHash('sha256');
    for await (const chunk of createReadStream(path)) hash.update(chunk as Buffer);
    return { sizeBytes: statSync(path).size, checksum: hash.digest('hex') };
  });
}

export function uploadFile(path: string, url: string, headers: Record<string, string>, onProgress: (p: UploadProgress) => void): Promise<void> {
  double.transfers.push({ kind: 'upload', url, headers });
  const totalBytes = statSync(path).size;
  return onItsWay(() => new Promise<void>((done, fail) => {
    const req = request(url, { method: 'PUT', headers: { ...headers, 'content-length': totalBytes } }, (res) => {
      res.resume();
      res.on('end', () => ((res.statusCode ?? 0) < 300 ? done() : fail(new Error(`storage answered ${res.statusCode}`))));
    });
    req.on('error', fail);
    let sentBytes = 0;
    const file = createReadStream(path, { highWaterMark: 4096 });
    file.on('data', (chunk) => {
      sentBytes += chunk.length;
      onProgress({ sentBytes, totalBytes });
    });
    file.pipe(req);
  }), true);
}

export async function downloadAudio(r: DownloadRequest): Promise<string> {
  const headers: Record<string, string> = r.authorization === '' ? {} : { authorization: r.authorization };
  double.transfers.push({ kind: 'download', url: r.url, headers, sizeBytes: r.sizeBytes });
  const response = await fetch(r.url, { headers, redirect: 'error' });
  if (!response.ok) throw new Error(`cloud answered ${response.status}.`);
  const bytes = Buffer.from(await response.arrayBuffer());
  // As the native command: a body past the stated size, or short of it, is refused.
  if (r.sizeBytes !== undefined && bytes.length > r.sizeBytes) {
    throw new Error(`облако прислало больше данных, чем заявлено для ${r.fileName} (${r.sizeBytes} байт)`);
  }
  if (r.sizeBytes !== undefined && bytes.length < r.sizeBytes) {
    throw new Error(`облако прислало меньше данных, чем заявлено для ${r.fileName} (${bytes.length} из ${r.sizeBytes} байт)`);
  }
  if (createHash('sha256').update(bytes).digest('hex') !== r.checksum) throw new Error('checksum mismatch');
  const path = join(r.folder, r.fileName);
  writeFileSync(path, bytes);
  return path;
}
