import { ICON_PATHS, type IconName } from './iconPaths';

export interface IconProps {
  name: IconName | string;
  title?: string;
  size?: number;
  className?: string;
}

/** A line icon in the current text colour; with a title it is an image for assistive technology. */
export function Icon({ name, title, size = 18, className }: IconProps) {
  const paths: readonly string[] = Object.hasOwn(ICON_PATHS, name) ? ICON_PATHS[name as IconName] : [];
  return (
    <svg
      className={className ? `icon ${className}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      role={title ? 'img' : undefined}
      aria-label={title}
      aria-hidden={title ? undefined : true}
      data-icon={name}
    >
      {title ? <title>{title}</title> : null}
      {paths.map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}
