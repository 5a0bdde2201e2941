import { describe, expect, it } from 'vitest';
import {
  cutPathMiddle,
  formatBytes,
  formatDuration,
  locationLabel,
  shortenHomePath,
} from './format';

describe('formatBytes', () => {
  it.each([
    // kilobytes: rounded, never below 1
    [0, '1 KB'],
    [512, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    // megabytes: the threshold compares raw bytes
    [1048576, '1 MB'],
    [1572864, '2 MB'],
    [1073741823, '1024 MB'],
    // gigabytes: one decimal with a point
    [1073741824, '1.0 GB'],
    [1610612736, '1.5 GB'],
    [5 * 1073741824 + 1, '5.0 GB'],
  ])('%d bytes -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m 0s'],
    [61, '1m 1s'],
    [3599, '59m 59s'],
    [3600, '1h 0m'],
    [3725, '1h 2m'],
    [90061, '25h 1m'],
  ])('%d seconds -> %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('shortenHomePath', () => {
  it.each([
    ['/Users/ann/Documents/Backups', '~/Documents/Backups'],
    ['/Users/ann/', '~/'],
    ['/home/ann/Velmarinth Backups', '~/Velmarinth Backups'],
    // a home folder itself, or anything else, stays as it is
    ['/Users/ann', '/Users/ann'],
    ['/Volumes/Disk/Users/ann/x', '/Volumes/Disk/Users/ann/x'],
    ['/srv/data/Users/x/y', '/srv/data/Users/x/y'],
    ['D:\\Data', 'D:\\Data'],
    ['', ''],
  ])('%s -> %s', (path, text) => {
    expect(shortenHomePath(path)).toBe(text);
  });
});

describe('cutPathMiddle', () => {
  it.each([
    // fits: unchanged
    ['/media/ann/Drive', 16, '/media/ann/Drive'],
    // the folder above the application's stays whole first, then its own name is cut
    ['/media/ann/Backup-Drive-2/Velmarinth Backups', 30, '…/Backup-Drive-2/Velmarinth B…'],
    [
      '/media/ann/Backup-Drive-2/Velmarinth Backups',
      40,
      '/medi…/Backup-Drive-2/Velmarinth Backups',
    ],
    [
      '/media/ann/Backup-Drive-2/Velmarinth Backups',
      42,
      '/media/…/Backup-Drive-2/Velmarinth Backups',
    ],
    ['/media/ann/Backup-Drive-2/Velmarinth Backups', 18, '…/Backup-Drive-2/…'],
    ['/media/ann/Backup-Drive-2/Velmarinth Backups', 16, '…/Backup-Drive-2'],
    ['/media/ann/Backup-Drive-2/Velmarinth Backups', 10, 'Bac…rive-2'],
    ['~/Archive Drive/Velmarinth Backups', 20, '…/Archive Drive/Vel…'],
    ['/run/media/ann/SanDisk/velmarinth archives/', 24, '…/SanDisk/velmarinth ar…'],
    ['D:\\Archives\\Drive-2\\Velmarinth Backups', 24, '…\\Drive-2\\Velmarinth Ba…'],
    ['Drive-2/Velmarinth Backups', 20, 'Drive-2/Velmarinth …'],
    // without the application's folder the end is kept; the head ends at a separator
    ['/media/ann/Backup-Drive-2/Archive', 20, '/media/…ve-2/Archive'],
    // no separator in the head's room: cut inside the first name
    ['abcdefghijklmnopqrstuvwxyz', 10, 'abc…uvwxyz'],
    // characters outside the basic plane count once
    ['/m/😀😀😀😀😀😀😀😀/end', 8, '/m/…/end'],
    ['/a/b', 1, '…'],
  ])('%s in %d characters -> %s', (path, max, text) => {
    const cut = cutPathMiddle(path, max);
    expect(cut).toBe(text);
    expect([...cut].length).toBeLessThanOrEqual(max);
  });
});

describe('locationLabel', () => {
  it.each([
    // no root
    ['', 'this drive'],
    [null, 'this drive'],
    [undefined, 'this drive'],
    // volumes
    ['/Volumes/Backup Disk/Velmarinth Backups', 'Backup Disk'],
    ['/Volumes/T7', 'T7'],
    // drive roots
    ['E:\\', 'drive E:'],
    ['e:', 'drive e:'],
    // the folder above the application's own folder
    ['D:\\Data\\Velmarinth Backups', 'Data'],
    ['D:\\Data\\velmarinth archives\\', 'Data'],
    ['/media/ann/USB/Velmarinth Backups', 'USB'],
    ['Velmarinth Backups', 'Velmarinth Backups'],
    // otherwise the last part
    ['/home/ann/Archive/', 'Archive'],
    ['C:/Users/ann//Stuff', 'Stuff'],
    ['/', 'this drive'],
  ])('%s -> %s', (root, text) => {
    expect(locationLabel(root)).toBe(text);
  });
});
