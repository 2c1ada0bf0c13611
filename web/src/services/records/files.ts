// Records of the file, library and transfer commands.

export interface FileDigest {
  sizeBytes: number;
  /** SHA-256 as lower-case hexadecimal. */
  checksum: string;
}

/** One message on an upload's progress channel. */
export interface UploadProgress {
  sentBytes: number;
  totalBytes: number;
}

/** Each file name asked for, with its path in the library or null when it is not there. */
export type LibrarySearch = Record<string, string | null>;
